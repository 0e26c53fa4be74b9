// The request and response header names gSOAP's callbacks act on.
#pragma once

#include <cstdint>
#include <cstring>

namespace soapheaders {

// The header names the callbacks act on, told apart by length first: each name is compared with at
// most the few known names of its length, 8 bytes at a time, and in ASCII as httpd compares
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

namespace detail {

constexpr size_t kWords = 4;  // the longest known name fits in 32 bytes

// A known name as 8-byte words in lower case, with the case bit (0x20) set in the mask at each letter:
// a name matches when its words, or'ed with the mask, equal the known ones, which is ASCII comparison
// without regard to case (only a letter's two cases differ in that bit alone).
struct KnownName {
    uint64_t word[kWords];
    uint64_t mask[kWords];
    size_t length;
    Header header;
};

inline KnownName known_name(const char* name, Header header)
{
    KnownName known{{}, {}, strlen(name), header};
    unsigned char lower[kWords * 8] = {}, mask[kWords * 8] = {};
    for (size_t i = 0; i < known.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        lower[i] = letter ? static_cast<unsigned char>(c | 0x20) : c;
        mask[i] = letter ? 0x20 : 0;
    }
    memcpy(known.word, lower, sizeof lower);
    memcpy(known.mask, mask, sizeof mask);
    return known;
}

}  // namespace detail

inline Header header_of(const char* name)
{
    using detail::known_name;
    static const detail::KnownName known[] = {
        known_name("Host", Header::Host),
        known_name("Date", Header::Date),
        known_name("Cookie", Header::Cookie),
        known_name("Server", Header::Server),
        known_name("Origin", Header::Origin),
        known_name("Status", Header::Status),
        known_name("SOAPAction", Header::SoapAction),
        known_name("Set-Cookie", Header::SetCookie),
        known_name("Keep-Alive", Header::KeepAlive),
        known_name("Connection", Header::Connection),
        known_name("Content-Type", Header::ContentType),
        known_name("Authorization", Header::Authorization),
        known_name("Content-Length", Header::ContentLength),
        known_name("WWW-Authenticate", Header::WwwAuthenticate),
        known_name("Transfer-Encoding", Header::TransferEncoding),
        known_name("Access-Control-Request-Method", Header::CorsMethod),
        known_name("Access-Control-Request-Headers", Header::CorsHeaders),
    };
    const size_t length = strlen(name);
    if (length > detail::kWords * 8)
        return Header::Other;
    uint64_t word[detail::kWords] = {};
    memcpy(word, name, length);
    const size_t words = (length + 7) / 8;
    for (const detail::KnownName& k : known) {
        if (k.length != length)
            continue;
        size_t i = 0;
        while (i < words && (word[i] | k.mask[i]) == k.word[i])
            ++i;
        if (i == words)
            return k.header;
    }
    return Header::Other;
}

}  // namespace soapheaders
