// The client-install script: the template from the installation with this server's addresses in it.
#include <climits>
#include <string>

#include <http_protocol.h>

#include "frame/MessagePage.h"
#include "clientinstall/ClientInstall.h"
#include "platform/vccore.h"
#include "platform/vtlCore.h"

using vtl::NarrowString;
using vtl::WideString;

namespace {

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

void write_all(request_rec* r, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = bytes.size() - done;
        if (n > static_cast<size_t>(INT_MAX))
            n = static_cast<size_t>(INT_MAX);
        if (ap_rwrite(bytes.data() + done, static_cast<int>(n), r) < 0)
            break;
        done += n;
    }
}

}  // namespace

void ServeClientInstallScript(request_rec* r)
{
    r->content_type = "text/x-javascript";
    WideString path = template_path();
    if (!vcFile::CanOpen(path.c_str(), 1)) {
        NarrowString message("Failed to find file ");
        message.append(path.c_str());
        send_message_page(r, message.c_str());
        return;
    }

    // The template as bytes, zero bytes included.
    std::string script;
    {
        vcFile file;
        file.Open(path.c_str(), 1, vcFileInterface::Bytes, true);
        char buffer[1024];
        while (!file.AtEOF()) {
            int count = file.Read(buffer, 1023);
            if (count <= 0)
                break;
            script.append(buffer, static_cast<size_t>(count));
        }
    }

    NarrowString httpPort, httpsPort;
    if (!FindListenPorts(httpPort, httpsPort) || clientinstall::PortOfListenText(httpPort.c_str()).empty() ||
        clientinstall::PortOfListenText(httpsPort.c_str()).empty()) {
        send_message_page(r, "Failed to find Ports ");
        return;
    }

    clientinstall::FillInstallScript(script, r->hostname, httpPort.c_str(), httpsPort.c_str());
    write_all(r, script);
    ap_rflush(r);
}
