// The install script's text: the placeholders replaced by this server's addresses.
#include "clientinstall/ScriptText.h"

#include <string>

#include "clientinstall/ListenPorts.h"
#include "text/BaseString.h"

using vtl::NarrowString;

namespace clientinstall {

size_t replace_every(std::string& text, const std::string& needle, const std::string& replacement)
{
    // An empty needle would match again and again without moving from, and the loop would never
    // end.
    if (needle.empty())
        return 0;
    size_t hit = text.find(needle);
    if (hit == std::string::npos)
        return 0;
    // Built in one pass: replacing in place would move the tail once per occurrence.
    std::string out;
    size_t count = 0;
    size_t from = 0;
    for (; hit != std::string::npos; hit = text.find(needle, from)) {
        if (out.empty())
            out.reserve(text.size());
        out.append(text, from, hit - from);
        out.append(replacement);
        // The search goes on in the unchanged source. Replacing "%x%" by "12" in "a%x%b" appends
        // "a" and "12", sets from to 4, and the tail completes "a12b".
        from = hit + needle.size();
        ++count;
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
    return count;
}

void fill_install_script(std::string& script, const char* hostname, const char* http_listen, const char* https_listen)
{
    const char* host = hostname != nullptr ? hostname : "";

    NarrowString server(host);
    server.append(":");
    server.append(port_of_listen_text(http_listen).c_str());
    server.trimLeft();
    server.trimRight();
    // A std::string must not be built from a null pointer, so a null c_str() becomes empty text.
    replace_every(script, "%serverNamePort%", server.c_str() != nullptr ? server.c_str() : "");

    std::string locator = "https://";
    locator += host;
    locator += ":";
    locator += port_of_listen_text(https_listen);
    locator += "/corvane/locator";
    replace_every(script, "%locatorEndPoint%", locator);
}

}  // namespace clientinstall
