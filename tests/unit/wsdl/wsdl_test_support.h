// Helpers shared by the WSDL delegation tests.
#pragma once

#include <string>

#include <apr_network_io.h>
#include <apr_strings.h>

#include "tests/unit/doubles/httpd_doubles.h"
#include "text/BaseString.h"

namespace wsdltest {

// The wide text as bytes (every unit below 0x100; a larger one shows as '?').
inline std::string bytes(const wchar16* text)
{
    std::string out;
    for (const wchar16* u = text; u != nullptr && *u; ++u)
        out.push_back(*u < 0x100 ? static_cast<char>(*u) : '?');
    return out;
}

// The connection's local end as httpd fills it for a request that arrived on ip:port.
inline void set_local_end(doubles::FakeRequest& request, const char* ip, apr_port_t port)
{
    apr_sockaddr_t* address = nullptr;
    apr_sockaddr_info_get(&address, ip, APR_UNSPEC, port, APR_IPV4_ADDR_OK, request.pool);
    request.connection.local_addr = address;
    request.connection.local_ip = apr_pstrdup(request.pool, ip);
}

}  // namespace wsdltest
