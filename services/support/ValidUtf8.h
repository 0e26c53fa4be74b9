// Text that goes back out of a service must be well-formed UTF-8: the gSOAP runtime keeps a string's
// bytes as they came, so an answer that echoes them would otherwise not be well-formed XML.
#pragma once

#include <string>

// Replaces every sequence that is not well-formed UTF-8 (stray bytes, overlong forms, surrogates, code
// points above U+10FFFF, cut sequences) by U+FFFD; valid text is left as it is.
void service_valid_utf8(std::string& text);
