// The services the generator knows: NAME.wsdl in the folders of WSDL_DIR, each served at the path
// WSDL_SERVICE_PATHS gives it, else at the path of its definition's location.
#pragma once

#include <string>

// The path WSDL_SERVICE_PATHS gives the service: found is false when it names no path for it, and
// an error text when the setting holds an item that is not Name=/path.
const char* configured_path(const char* setting, const std::string& service, std::string& path, bool& found);

// The document NAME.wsdl of the first folder of the list (separated by ':') that holds one.
bool find_document(const std::string& folders, const std::string& name, std::string& doc);

// The service served at path (letter case aside) and its document: the first Name=/path item of the
// setting for it, else the first NAME.wsdl of the folders (in folder order, then by name) whose
// definition's location has that path and that the setting does not put elsewhere. found is false
// when no service is served there; an error text as configured_path gives one.
const char* find_service_at(const std::string& folders, const char* setting, const std::string& path, std::string& name,
                            std::string& doc, bool& found);
