// What the WSDL fetch connects to and what it tells the generator. The fetch connects only to the
// connection's own local end (over TLS when the request came over TLS), names the request's host, so
// that name-based virtual hosts answer it as they answered the request, and passes the address the
// client reached, as httpd builds its own self-referential URLs, in a Forwarded header (RFC 7239).
#pragma once

#include <string>

#include <httpd.h>

// A host that may stand in a URL and a Forwarded header as it is: a DNS name (letters, digits, '-'
// and '_' in dot-separated labels; an IPv4 address is one) or an IPv6 literal without brackets.
bool valid_url_host(const char* host);

// The Forwarded value for scheme://host[:port] (the port left out when it is the scheme's default):
// host="..." only when host is valid, proto only when the scheme is http or https; empty when neither.
std::string forwarded_value(const char* scheme, const char* host, unsigned port, bool default_port);

// The Forwarded value of a request: ap_construct_url's scheme, host and port.
std::string request_forwarded_value(request_rec* r);

// libcurl's pin ("sha256//<base64>") of the public key of a PEM certificate; empty when it is none.
std::string pinned_key_of_certificate(const char* pem);

struct WsdlFetchTarget {
    bool tls = false;
    std::string url_host;         // the request's host (brackets for IPv6), else the local address
    std::string connect_address;  // the connection's local IP: the only place the fetch connects to
    unsigned connect_port = 0;    // the connection's local port
};

// Where the WSDL fetch of a request goes; never anywhere but the connection's local end.
WsdlFetchTarget wsdl_fetch_target(const request_rec* r);

// For a TLS fetch: the pin of the certificate that this server presented on the request's
// connection (empty when mod_ssl does not say).
std::string connection_certificate_pin(request_rec* r);
