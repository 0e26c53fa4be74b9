// The WSDL document as soapcpp2 wrote it, and the edits the generator makes to it.
#pragma once

#include <string>

#include "query.h"

// The path a location without a valid path of its own gets.
extern const char* const kDefaultEndpointPath;

// The file's contents; false when it is not a readable regular file of acceptable size.
bool read_document(const std::string& path, std::string& out);

// Drops the repeated attributes of the root element's start tag (soapcpp2 declares xmlns:tns twice
// there, which strict XML parsers reject).
void drop_repeated_root_attributes(std::string& doc);

// The path of the first address element's location (else the default path): where the service
// definition says the service is served.
std::string defined_path(const std::string& doc);

// Points the location of every address element (soap:address, SOAP:address, ...) at origin and the
// service's path: the configured one, else the one the location had, else the default.
void point_addresses_at(std::string& doc, const std::string& origin, const std::string& configuredPath);

// Records what the generator was asked, right after the XML declaration (or at the start).
void record_parameters(std::string& doc, const Parameters& p);
