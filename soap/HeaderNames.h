// The request and response header names gSOAP's callbacks act on.
#pragma once

#include <cstring>

#include <apr_cstr.h>

namespace soapheaders {

// The header names the callbacks act on, told apart by length first: each name is compared with at
// most the one or two known names of its length, not with each in turn, and in ASCII as httpd compares
// header names.
enum class Header {
    Other,
    Host,
    Date,
    Server,
    Origin,
    KeepAlive,
    Connection,
    TransferEncoding,
    CorsMethod,
    CorsHeaders,
    Cookie,
    Status,
    SoapAction,
    SetCookie,
    ContentType,
    Authorization,
    ContentLength,
    WwwAuthenticate
};

inline Header header_of(const char* name)
{
    struct Known {
        const char* name;
        size_t length;
        Header header;
    };
    static const Known known[] = {
        {"Host", 4, Header::Host},
        {"Date", 4, Header::Date},
        {"Cookie", 6, Header::Cookie},
        {"Server", 6, Header::Server},
        {"Origin", 6, Header::Origin},
        {"Status", 6, Header::Status},
        {"SOAPAction", 10, Header::SoapAction},
        {"Set-Cookie", 10, Header::SetCookie},
        {"Keep-Alive", 10, Header::KeepAlive},
        {"Connection", 10, Header::Connection},
        {"Content-Type", 12, Header::ContentType},
        {"Authorization", 13, Header::Authorization},
        {"Content-Length", 14, Header::ContentLength},
        {"WWW-Authenticate", 16, Header::WwwAuthenticate},
        {"Transfer-Encoding", 17, Header::TransferEncoding},
        {"Access-Control-Request-Method", 29, Header::CorsMethod},
        {"Access-Control-Request-Headers", 30, Header::CorsHeaders},
    };
    const size_t length = strlen(name);
    for (const Known& k : known) {
        if (k.length == length && apr_cstr_casecmpn(name, k.name, length) == 0)
            return k.header;
    }
    return Header::Other;
}

}  // namespace soapheaders
