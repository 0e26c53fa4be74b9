// The client-install script: the template from the installation with this server's addresses in it.
#include "clientinstall/InstallScript.h"

#include <string>

#include <http_protocol.h>

#include "frame/MessagePage.h"
#include "frame/RequestIO.h"
#include "clientinstall/ListenPorts.h"
#include "clientinstall/ScriptText.h"
#include "platform/vccore.h"
#include "platform/vtlCore.h"

using vtl::NarrowString;
using vtl::WideString;

namespace {

// Puts a PATHSEP before each folder, so the result starts with directory 0 and ends in
// clientinstall.js without a trailing separator.
WideString template_path()
{
    static const wchar16* const kFolders[] = {
        W16("apps"), W16("corvane"), W16("vtlclient"), W16("web"), W16("clientinstall"), W16("clientinstall.js"),
    };
    WideString path = vcCorDir::GetDirectory(0);
    for (const wchar16* folder : kFolders) {
        path.append(PATHSEP);
        path.append(folder);
    }
    return path;
}

}  // namespace

void ServeClientInstallScript(request_rec* r)
{
    r->content_type = "text/x-javascript";
    // The template as bytes, zero bytes included.
    std::string script;
    // On false the request ends here, before the ports are looked up, and nothing of the script is
    // written.
    if (!read_file_or_show_missing(r, template_path(), "Failed to find file ", script))
        return;

    NarrowString http_port, https_port;
    if (!FindListenPorts(http_port, https_port) || clientinstall::port_of_listen_text(http_port.c_str()).empty() ||
        clientinstall::port_of_listen_text(https_port.c_str()).empty()) {
        send_message_page(r, "Failed to find Ports ");
        return;
    }

    clientinstall::fill_install_script(script, r->hostname, http_port.c_str(), https_port.c_str());
    // The size is read after filling, since the replacements change the script's length.
    write_response_bytes(r, script.data(), script.size());
    ap_rflush(r);
}
