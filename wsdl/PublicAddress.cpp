// The WSDL fetch's target and the public address it passes on (see PublicAddress.h).
#include "wsdl/PublicAddress.h"

#include <cstring>

#include <apr_optional.h>
#include <http_core.h>
#include <http_protocol.h>
#include <mod_ssl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace {

bool is_alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An HTTP/2 request runs on a secondary connection; TLS belongs to the connection the client opened.
conn_rec* client_connection(const request_rec* r)
{
    conn_rec* c = r->connection;
    while (c != nullptr && c->master != nullptr)
        c = c->master;
    return c;
}

bool connection_is_tls(conn_rec* c)
{
    APR_OPTIONAL_FN_TYPE(ssl_is_https)* is_https = APR_RETRIEVE_OPTIONAL_FN(ssl_is_https);
    return c != nullptr && is_https != nullptr && is_https(c) != 0;
}

}  // namespace

bool valid_url_host(const char* host)
{
    if (host == nullptr || *host == '\0' || strlen(host) > 255)
        return false;
    if (strchr(host, ':') != nullptr) {  // an IPv6 literal
        for (const char* c = host; *c; ++c)
            if (!is_hex(*c) && *c != ':' && *c != '.')
                return false;
        return true;
    }
    size_t label = 0;
    for (const char* c = host; *c; ++c) {
        if (*c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (is_alnum(*c) || *c == '-' || *c == '_') {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

std::string forwarded_value(const char* scheme, const char* host, unsigned port, bool default_port)
{
    std::string value;
    if (valid_url_host(host) && port <= 65535) {
        std::string authority = strchr(host, ':') != nullptr ? "[" + std::string(host) + "]" : std::string(host);
        if (!default_port && port != 0)
            authority += ":" + std::to_string(port);
        value = "host=\"" + authority + "\"";
    }
    if (scheme != nullptr && (strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0)) {
        if (!value.empty())
            value += ";";
        value += "proto=" + std::string(scheme);
    }
    return value;
}

std::string request_forwarded_value(request_rec* r)
{
    // The pieces of ap_construct_url: the request's scheme (mod_ssl's, or the scheme of a ServerName
    // that carries one), the host that UseCanonicalName picks (the Host header's, or ServerName's),
    // and the port it picks, left out when it is the scheme's default.
    apr_port_t port = ap_get_server_port(r);
    return forwarded_value(ap_http_scheme(r), ap_get_server_name(r), port, ap_is_default_port(port, r) != 0);
}

std::string pinned_key_of_certificate(const char* pem)
{
    if (pem == nullptr || *pem == '\0')
        return std::string();
    BIO* bio = BIO_new_mem_buf(pem, -1);
    X509* certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (certificate == nullptr)
        return std::string();
    unsigned char* der = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    X509_free(certificate);
    if (length <= 0)
        return std::string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" + std::string(reinterpret_cast<char*>(encoded));
}

WsdlFetchTarget wsdl_fetch_target(const request_rec* r)
{
    WsdlFetchTarget target;
    const conn_rec* c = r->connection;
    if (c != nullptr && c->local_ip != nullptr && c->local_addr != nullptr) {
        target.connect_address = c->local_ip;
        target.connect_port = c->local_addr->port;
    }
    target.tls = connection_is_tls(client_connection(r));
    // The request's host chooses among name-based virtual hosts, for the fetch as for the request;
    // the connection goes to the local end whatever that host is.
    const char* host = valid_url_host(r->hostname) ? r->hostname : target.connect_address.c_str();
    target.url_host = strchr(host, ':') != nullptr ? "[" + std::string(host) + "]" : std::string(host);
    return target;
}

std::string connection_certificate_pin(request_rec* r)
{
    APR_OPTIONAL_FN_TYPE(ssl_var_lookup)* lookup = APR_RETRIEVE_OPTIONAL_FN(ssl_var_lookup);
    conn_rec* c = client_connection(r);
    if (lookup == nullptr || c == nullptr)
        return std::string();
    char name[] = "SSL_SERVER_CERT";
    return pinned_key_of_certificate(lookup(r->pool, r->server, c, r, name));
}
