// The install script's text: the placeholders replaced by this server's addresses.
#pragma once

#include <cstddef>
#include <string>

namespace clientinstall {

// Writes the addresses into the script: every "%serverNamePort%" becomes host:http_port (trimmed) and
// then every "%locatorEndPoint%" https://host:https_port/corvane/locator. Ports are Listen texts; only
// their port goes in. Inserted text is never searched again.
void fill_install_script(std::string& script, const char* hostname, const char* http_listen, const char* https_listen);

// Replaces every occurrence of needle, left to right, in one pass. Not BaseString::replaceAll: the
// script is bytes that may hold zero bytes, which a zero-terminated string would cut short.
size_t replace_every(std::string& text, const std::string& needle, const std::string& replacement);

}  // namespace clientinstall
