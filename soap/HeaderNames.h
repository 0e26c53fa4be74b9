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
        {"Cookie", 6, Header::Cookie},
        {"Status", 6, Header::Status},
        {"SOAPAction", 10, Header::SoapAction},
        {"Set-Cookie", 10, Header::SetCookie},
        {"Content-Type", 12, Header::ContentType},
        {"Authorization", 13, Header::Authorization},
        {"Content-Length", 14, Header::ContentLength},
        {"WWW-Authenticate", 16, Header::WwwAuthenticate},
    };
    const size_t length = strlen(name);
    for (const Known& k : known) {
        if (k.length == length && apr_cstr_casecmpn(name, k.name, length) == 0)
            return k.header;
    }
    return Header::Other;
}

}  // namespace soapheaders
