// The generator's query: style, sync, wsse and the service, by name (protocol, protocols) or by the
// path it is served at (path).
#include "query.h"

// Turns a raw query string into Parameters, or into an error text when it breaks a rule.
// parse_query splits the text, decodes keys and values with url_decode, which takes the -1 of
// hex_value as "not a digit", and checks the result as a whole once everything is read. The has
// flags also detect repetition, so each query needs a fresh Parameters. The error texts are
// literals that nobody frees. valid_name is not called here: the caller applies it to the name.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string url_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash, while a "%2" at the end is copied. Decoded output
        // is not decoded again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

const char* parse_query(const char* query, Parameters& p)
{
    std::string text = query != nullptr ? query : "";
    size_t start = 0;
    // A trailing '&' leaves start equal to the size, which yields one empty pair to skip; the next
    // start lies beyond the size and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        // Split before decoding, so an escaped '&' or '=' stays part of its key or value. Without
        // '=' the value is empty, which a bare sync or wsse does not survive below.
        size_t eq = pair.find('=');
        std::string key = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
        std::string* slot = nullptr;
        bool* seen = nullptr;
        if (key == "style") {
            slot = &p.style;
            seen = &p.hasStyle;
        } else if (key == "sync") {
            slot = &p.sync;
            seen = &p.hasSync;
        } else if (key == "wsse") {
            slot = &p.wsse;
            seen = &p.hasWsse;
        } else if (key == "protocol" || key == "protocols") {
            // Both spellings share one slot, so giving protocol and protocols together counts as a
            // repetition. nameKey keeps the spelling used.
            slot = &p.name;
            seen = &p.hasName;
            p.nameKey = key;
        } else if (key == "path") {
            slot = &p.path;
            seen = &p.hasPath;
        } else {
            continue;  // parameters of other generator versions
        }
        // Tests the flag and not the value, so a repetition after an empty value is noticed too.
        if (*seen)
            return "a parameter is given twice";
        *slot = value;
        *seen = true;
    }
    if (!p.hasStyle || (p.style != "doc-lit" && p.style != "rpc-enc"))
        return "style must be doc-lit or rpc-enc";
    if (p.hasSync && p.sync != "true" && p.sync != "false")
        return "sync must be true or false";
    if (p.hasWsse && p.wsse != "true" && p.wsse != "false")
        return "wsse must be true or false";
    if (p.hasName && p.hasPath)
        return "protocol and path name the service twice";
    if (!p.hasName && !p.hasPath)
        return "no protocol, protocols or path parameter";
    return nullptr;
}

bool valid_name(const std::string& name)
{
    const size_t kMaxName = 128;
    // 128 characters still pass. The slash is outside the accepted set, and the leading dot rule
    // also excludes "." and "..".
    if (name.empty() || name.size() > kMaxName || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}
