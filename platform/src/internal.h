// Helpers shared by the Ventrel stand-ins (exported from vtlCore, not part of any public header):
// the installation root, the settings file and the text conversions the libraries need.
#pragma once

#include <string>

#include "platform/vtlCore.h"

namespace vtl {
namespace detail {

// $VENTREL_HOME, or the current directory when it is unset or empty.
VTL_EXPORT std::string installRoot();
// The run folder: run in the installation root, for lock files and daemon records.
VTL_EXPORT std::string runFolder();
// The settings file: ventrel.settings in the installation root.
VTL_EXPORT std::string settingsPath();
// One setting's value (surrounding white space trimmed); false when the file or the key is absent.
// The file is parsed again only when it changes, so a lookup costs one stat.
VTL_EXPORT bool setting(const char* key, std::string& value);
// A setting read as a decimal number of milliseconds (or any count); fallback when absent or not
// a positive number.
VTL_EXPORT long settingNumber(const char* key, long fallback);

// Wide to narrow unit by unit (each unit one byte); false when a unit is above 0xFF.
VTL_EXPORT bool narrowBytes(const wchar16* text, std::string& out);
// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
VTL_EXPORT std::string toUtf8(const wchar16* text);
// strerror_r's text for an errno value.
VTL_EXPORT std::string errnoText(int error);

}  // namespace detail
}  // namespace vtl
