// The client-install script with this server's addresses written in.
#pragma once

#include <httpd.h>

// GET /clientinstall/clientinstall.js: the installation's template with the Listen ports of httpd's
// configuration in it.
void ServeClientInstallScript(request_rec* r);
