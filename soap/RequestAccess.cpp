// Read-only views of the HTTP request for the operations of a service library (the functions that
// include/apache2gsoap/service.h declares). A context is the module's while it is the one of a block
// leased on this thread and its user field holds a binding (the module's callbacks installed, perhaps
// wrapped by gSOAP plugins); anything else finds nothing.
#include <cstring>

#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <http_protocol.h>
#include <http_ssl.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "soap/TransportCallbacks.h"

namespace {

request_rec* request_of(const struct soap* soap)
{
    if (!ContextBlockLease::is_leased(soap))
        return nullptr;
    // The user field, as the callbacks read it: gSOAP plugins wrap frecv and fsend, so the callbacks in
    // the context need not be the module's while it serves.
    const auto* binding = static_cast<const RequestBinding*>(context_user(soap));
    return binding != nullptr ? binding->request : nullptr;
}

struct CookieList {
    apr_array_header_t* cookies;
    apr_pool_t* pool;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits one Cookie header value ("a=1; b=2") into its pairs; a piece without '=' is a name with an
// empty value, blank pieces are passed over.
extern "C" int add_cookies_of(void* record, const char*, const char* value)
{
    CookieList* list = static_cast<CookieList*>(record);
    const char* p = value;
    while (p != nullptr && *p != '\0') {
        while (is_blank(*p) || *p == ';')
            ++p;
        const char* end = strchr(p, ';');
        if (end == nullptr)
            end = p + strlen(p);
        const char* last = end;
        while (last > p && is_blank(last[-1]))
            --last;
        if (last > p) {
            const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(last - p)));
            const char* name_end = equals != nullptr ? equals : last;
            while (name_end > p && is_blank(name_end[-1]))
                --name_end;
            const char* value_start = equals != nullptr ? equals + 1 : last;
            while (value_start < last && is_blank(*value_start))
                ++value_start;
            apache2gsoap_cookie* cookie = static_cast<apache2gsoap_cookie*>(apr_array_push(list->cookies));
            cookie->name = apr_pstrmemdup(list->pool, p, static_cast<apr_size_t>(name_end - p));
            cookie->value = apr_pstrmemdup(list->pool, value_start, static_cast<apr_size_t>(last - value_start));
        }
        p = end;
    }
    return 1;
}

}  // namespace

extern "C" {

const char* apache2gsoap_hosted_header(const struct soap* soap, const char* name)
{
    request_rec* r = request_of(soap);
    return r != nullptr && name != nullptr ? apr_table_get(r->headers_in, name) : nullptr;
}

// Parsed once per request and kept with it: an operation may ask as often as it likes.
const apache2gsoap_cookie* apache2gsoap_hosted_cookies(const struct soap* soap, size_t* count)
{
    if (count != nullptr)
        *count = 0;
    request_rec* r = request_of(soap);
    if (r == nullptr)
        return nullptr;
    static const char kKey[] = "apache2gsoap.cookies";
    void* cached = nullptr;
    apr_pool_userdata_get(&cached, kKey, r->pool);
    apr_array_header_t* cookies = static_cast<apr_array_header_t*>(cached);
    if (cookies == nullptr) {
        CookieList list{apr_array_make(r->pool, 4, sizeof(apache2gsoap_cookie)), r->pool};
        apr_table_do(add_cookies_of, &list, r->headers_in, "Cookie", nullptr);
        cookies = list.cookies;
        apr_pool_userdata_setn(cookies, kKey, nullptr, r->pool);
    }
    if (cookies->nelts == 0)
        return nullptr;
    if (count != nullptr)
        *count = static_cast<size_t>(cookies->nelts);
    return reinterpret_cast<const apache2gsoap_cookie*>(cookies->elts);
}

const char* apache2gsoap_hosted_user(const struct soap* soap)
{
    request_rec* r = request_of(soap);
    return r != nullptr ? r->user : nullptr;
}

const char* apache2gsoap_hosted_auth_type(const struct soap* soap)
{
    request_rec* r = request_of(soap);
    return r != nullptr ? r->ap_auth_type : nullptr;
}

const char* apache2gsoap_hosted_client_address(const struct soap* soap)
{
    request_rec* r = request_of(soap);
    return r != nullptr ? r->useragent_ip : nullptr;
}

const char* apache2gsoap_hosted_scheme(const struct soap* soap)
{
    request_rec* r = request_of(soap);
    return r != nullptr ? ap_run_http_scheme(r) : nullptr;
}

int apache2gsoap_hosted_is_tls(const struct soap* soap)
{
    request_rec* r = request_of(soap);
    return r != nullptr && ap_ssl_conn_is_ssl(r->connection) ? 1 : 0;
}

const char* apache2gsoap_hosted_env(const struct soap* soap, const char* name)
{
    request_rec* r = request_of(soap);
    if (r == nullptr || name == nullptr)
        return nullptr;
    const char* value = apr_table_get(r->subprocess_env, name);
    if (value == nullptr && strncmp(name, "SSL_", 4) == 0) {
        value = ap_ssl_var_lookup(r->pool, r->server, r->connection, r, name);
        if (value != nullptr && *value == '\0')
            value = nullptr;  // mod_ssl answers "" for what it does not know
    }
    return value;
}

}  // extern "C"
