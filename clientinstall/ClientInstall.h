// The client-install script with this server's addresses written in.
#pragma once

#include <httpd.h>

#include "text/BaseString.h"

// Fills the HTTP port text (first Listen line of httpd.conf) and the HTTPS one (last of ssl.conf);
// true when both are non-empty.
bool FindListenPorts(vtl::NarrowString& httpPort, vtl::NarrowString& httpsPort);
void ServeClientInstallScript(request_rec* r);
