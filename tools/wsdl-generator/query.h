// The generator's request: its query parameters and the names it accepts.
#pragma once

#include <string>

int hex_value(char c);

// Percent escapes decoded; a '%' without two hex digits stays as it is; '+' is itself.
std::string url_decode(const std::string& text);

struct Parameters {
    std::string style, sync, wsse, name, nameKey, path;
    bool hasStyle = false, hasSync = false, hasWsse = false, hasName = false, hasPath = false;
};

// Reads the query; an error text when it is not one the generator answers.
const char* parse_query(const char* query, Parameters& p);

// A service name of A-Z a-z 0-9 _ . - not starting with a dot, so that NAME.wsdl stays in its folder.
bool valid_name(const std::string& name);
