/* The interface between the Apache gSOAP module and a gSOAP service library.
 *
 * A service library is a shared library that carries its own gSOAP runtime and exports
 * apache_init_soap_interface, which fills the ServiceInterface it is given (and, when it uses gSOAP
 * plugins, apache_register_soap_plugins, below). The module calls the
 * slots with the address of a SoapContextBlock: zero-filled memory, never constructed by the module,
 * made of an 832-byte prefix (its last fields the module's) followed by gSOAP's struct soap of the
 * headers in use. The soap_init slot typically runs soap_init() on &block->soap. The module reuses a
 * block for later requests of the process (on any thread) and zero-fills it again, all but gSOAP's
 * send and receive buffer (buf), which soap_init marks empty; the block is the request's only until
 * soap_done returns.
 *
 * struct soap's size, and the place of every field after gSOAP's hash tables, depend on the
 * table sizes a library is built with (SOAP_IDHASH, SOAP_PTRHASH). A library says which it was built
 * with by exporting apache_soap_context_layout (gsoap_service_library adds it; a library built
 * otherwise may define it with SOAP_CONTEXT_LAYOUT_OF_THIS_BUILD), and the module allocates and
 * reads the block accordingly. A library that exports none is taken to use gSOAP's default sizes.
 * apache_soap_context_fields (below) goes further and names where each field the module reads lies.
 */
#ifndef APACHE2GSOAP_SERVICE_H
#define APACHE2GSOAP_SERVICE_H

#include <stddef.h>

#include "stdsoap2.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOAP_CONTEXT_PREFIX_SIZE 832
#define SOAP_CONTEXT_MODULE_FIELDS_SIZE (2 * 20 + 3 * sizeof(void*))

typedef struct SoapContextBlock {
    /* Free for the service library's own use. */
    unsigned char library_fields[SOAP_CONTEXT_PREFIX_SIZE - SOAP_CONTEXT_MODULE_FIELDS_SIZE];
    /* Written by the module when it feeds the request headers. */
    char client_ip[20];
    char server_ip[20];
    /* The module's request-body reader position: a service library leaves these alone. */
    struct apr_bucket_brigade* read_brigade;
    struct apr_bucket* read_bucket;
    size_t read_offset;
    /* gSOAP's runtime context. */
    struct soap soap;
} SoapContextBlock;

/* The context block around a struct soap that the module handed to a slot (soap is &block->soap). */
static inline SoapContextBlock* context_block_of(struct soap* soap)
{
    return (SoapContextBlock*)((char*)soap - offsetof(SoapContextBlock, soap));
}

typedef void (*ServiceSlot)(SoapContextBlock* context);
typedef void (*ServiceCleanupSlot)(SoapContextBlock* context, void* data);

/* Eight slots, in this order; the module calls soap_init, soap_serve, soap_cleanup (with a null
 * second argument), soap_end and soap_done for each POST, and never the reserved ones. */
typedef struct ServiceInterface {
    ServiceSlot reserved0;
    ServiceSlot reserved1;
    ServiceSlot soap_init;
    ServiceSlot soap_serve;
    ServiceCleanupSlot soap_cleanup;
    ServiceSlot soap_end;
    ServiceSlot soap_done;
    ServiceSlot reserved7;
} ServiceInterface;

typedef void (*apache_init_soap_interface_fn)(ServiceInterface* service_interface);

/* The struct soap a library is built with. */
typedef struct SoapContextLayout {
    size_t soap_size; /* sizeof(struct soap) */
    size_t id_hash;   /* entries of its id table (SOAP_IDHASH; 0 when built without one) */
    size_t ptr_hash;  /* entries of its pointer table (SOAP_PTRHASH) */
} SoapContextLayout;

#define APACHE_SOAP_CONTEXT_LAYOUT_NAME "apache_soap_context_layout"
#if !defined(WITH_LEANER) || !defined(WITH_NOIDREF)
#define SOAP_CONTEXT_ID_HASH_OF_THIS_BUILD SOAP_IDHASH
#else
#define SOAP_CONTEXT_ID_HASH_OF_THIS_BUILD 0
#endif
#define SOAP_CONTEXT_LAYOUT_OF_THIS_BUILD                                     \
    {                                                                         \
        sizeof(struct soap), SOAP_CONTEXT_ID_HASH_OF_THIS_BUILD, SOAP_PTRHASH \
    }

/* The fields of struct soap that the module reads, in the order of SoapContextFields below, each as
 * X(name, kind): kind is word (a field no larger than a pointer), text (a char array of SOAP_TAGLEN)
 * or leaner (a word that a WITH_LEANER build does not have). Libraries built with an earlier header
 * report the record in this order, so a field is only ever added at the end of the list. */
#define SOAP_CONTEXT_FIELD_LIST(X) \
    X(state, word)                 \
    X(version, word)               \
    X(mode, word)                  \
    X(imode, word)                 \
    X(omode, word)                 \
    X(maxlevel, word)              \
    X(maxlength, word)             \
    X(maxoccurs, word)             \
    X(namespaces, word)            \
    X(user, word)                  \
    X(fposthdr, word)              \
    X(fparse, word)                \
    X(fparsehdr, word)             \
    X(fsend, word)                 \
    X(frecv, word)                 \
    X(endpoint, text)              \
    X(path, text)                  \
    X(host, text)                  \
    X(port, word)                  \
    X(proxy_port, word)            \
    X(status, word)                \
    X(error, word)                 \
    X(ahead, word)                 \
    X(attributes, word)            \
    X(fpreparefinalrecv, leaner)

/* Where the fields the module reads lie in the library's struct soap, as its own compiler placed them:
 * gsoap_service_library exports it as apache_soap_context_fields (a library built otherwise may define
 * it with SOAP_CONTEXT_FIELDS_OF_THIS_BUILD). SOAP_BUFLEN, SOAP_TAGLEN, the table sizes and WITH_LEAN
 * all move these fields; with this record the module reads them where the library keeps them. A library
 * without it is checked on a block its soap_init has run on, and refused when it is not gSOAP's
 * default build. The record may grow at its end: fields_size says how much of it the library has.
 * After the five sizes, one offset per field of SOAP_CONTEXT_FIELD_LIST; a leaner field's is (size_t)-1
 * in a build without it (WITH_LEANER). */
#define SOAP_CONTEXT_RECORD_MEMBER_(name, kind) size_t name;
typedef struct SoapContextFields {
    size_t fields_size; /* sizeof(SoapContextFields) */
    size_t soap_size;   /* sizeof(struct soap) */
    size_t buf_offset;
    size_t buf_size;
    size_t text_size; /* sizeof endpoint, path and host */
    SOAP_CONTEXT_FIELD_LIST(SOAP_CONTEXT_RECORD_MEMBER_)
} SoapContextFields;
#undef SOAP_CONTEXT_RECORD_MEMBER_

#define APACHE_SOAP_CONTEXT_FIELDS_NAME "apache_soap_context_fields"
#define SOAP_CONTEXT_FIELD_(name) offsetof(struct soap, name)
#define SOAP_CONTEXT_OFFSET_word_(name) SOAP_CONTEXT_FIELD_(name)
#define SOAP_CONTEXT_OFFSET_text_(name) SOAP_CONTEXT_FIELD_(name)
#ifdef WITH_LEANER
#define SOAP_CONTEXT_OFFSET_leaner_(name) ((size_t)-1)
#else
#define SOAP_CONTEXT_OFFSET_leaner_(name) SOAP_CONTEXT_FIELD_(name)
#endif
#define SOAP_CONTEXT_RECORD_VALUE_(name, kind) SOAP_CONTEXT_OFFSET_##kind##_(name),
#define SOAP_CONTEXT_FIELDS_OF_THIS_BUILD                                                                         \
    {                                                                                                             \
        sizeof(SoapContextFields), sizeof(struct soap), SOAP_CONTEXT_FIELD_(buf), sizeof(((struct soap*)0)->buf), \
            sizeof(((struct soap*)0)->endpoint), SOAP_CONTEXT_FIELD_LIST(SOAP_CONTEXT_RECORD_VALUE_)              \
    }

/* Exported by every service library under this exact name. */
__attribute__((visibility("default"))) void apache_init_soap_interface(ServiceInterface* service_interface);

/* Optional, exported beside apache_init_soap_interface by a library that uses gSOAP plugins (logging,
 * httpda, wsseapi, wsaapi, ...): the place to call soap_register_plugin. The module calls it for each
 * POST on the context that soap_init prepared, once the module's transport callbacks (frecv, fsend,
 * fparse, fposthdr) are in place and before soap_serve, so the wrappers a plugin installs wrap the
 * module's I/O and see every request byte and every response byte (the HTTP headers aside: httpd
 * reads and writes those). Registering in the soap_init slot is too early: the module's callbacks
 * would replace the plugin's. soap_done frees what the plugins hold (their fdelete). It answers
 * SOAP_OK, or a gSOAP error code (soap_register_plugin's): the module then logs it, answers 500 and
 * does not serve the request. A standalone build of the same sources calls it once after soap_init. */
#define APACHE_REGISTER_SOAP_PLUGINS_NAME "apache_register_soap_plugins"
/* A kit-built library's const void* apache_soap_gsoap_parsehdr(void): the address of its gSOAP's own HTTP
 * header parser (what gSOAP's soap_init sets as fparsehdr), so that the module knows when the context's
 * parser is gSOAP's and may set what that parser would set of the headers it feeds. */
#define APACHE_SOAP_GSOAP_PARSEHDR_NAME "apache_soap_gsoap_parsehdr"
typedef int (*apache_register_soap_plugins_fn)(struct soap* soap);
__attribute__((visibility("default"))) int apache_register_soap_plugins(struct soap* soap);

/* Optional, exported beside apache_init_soap_interface: what a standalone server's main() sets on its
 * context between soap_init and soap_serve. The module calls it for each request on the context it
 * serves, after its own set-up (its transport callbacks, the library's plugins registered), and a
 * standalone build of the same sources calls it once after soap_init (and its plugins), so both run
 * with the same settings. It answers SOAP_OK, or a gSOAP error code: the module then logs it, answers
 * 500 and does not serve the request.
 *
 * What the module keeps, as set here: the mode flags of the XML and the data (SOAP_XML_INDENT,
 * SOAP_XML_CANONICAL, SOAP_XML_STRICT, SOAP_XML_TREE, SOAP_XML_NIL, SOAP_C_UTFSTRING, SOAP_C_NILSTRING,
 * SOAP_ENC_MTOM, ... through soap_set_mode, soap_set_imode, soap_set_omode), authrealm, namespaces,
 * the handlers of the HTTP methods (fget, fput, fpatch, fdel, fopt, fhead, fform), fserveloop,
 * fresponse, and gSOAP's maxlevel, maxoccurs and maxlength unless SOAPMaxLevel, SOAPMaxOccurs or
 * SOAPMaxLength set them for the section (the directive wins).
 *
 * What the module owns, because httpd carries the bytes and the connection: frecv, fsend, fparse,
 * fposthdr, fpreparefinalrecv, the user field, fopen and fclose (which refuse every connection but to
 * the section's SOAPRelayTargets), each with the wrappers plugins put around them, and the transport
 * bits of the modes (SOAP_IO, SOAP_IO_UDP, SOAP_IO_LENGTH, SOAP_IO_KEEPALIVE, SOAP_ENC_PLAIN,
 * SOAP_ENC_SSL, SOAP_ENC_ZLIB): httpd decides chunking, keep-alive, TLS and compression of the
 * response, and gSOAP buffers each answer so as to announce its Content-Length. A transport bit set here
 * is dropped, as the same bits set in soap_init are; a callback replaced here is put back, with one
 * warning per process. gSOAP's time-outs (send_timeout, recv_timeout, transfer_timeout, connect_timeout)
 * and its socket options bound nothing of the exchange with the client (httpd's Timeout,
 * RequestReadTimeout and SOAPRequestTimeout do): gSOAP applies them only to sockets of its own, a relay
 * connection to a listed target, and there no longer than SOAPRequestTimeout leaves. */
#define APACHE_CONFIGURE_SOAP_CONTEXT_NAME "apache_configure_soap_context"
typedef int (*apache_configure_soap_context_fn)(struct soap* soap);
__attribute__((visibility("default"))) int apache_configure_soap_context(struct soap* soap);


/* The HTTP request, for operations that need more of it than gSOAP sees.
 *
 * The module feeds gSOAP only SOAPAction, Content-Type, Content-Length, Status and Authorization
 * (and Cookie on /corvane/locator). An operation reaches the rest through these functions, passing its struct soap:
 *
 *   apache2gsoap_request_header(soap, name)   a request header by name (any letter case); repeated
 *                                             headers come joined with ", " as httpd merges them
 *   apache2gsoap_request_cookies(soap, &n)    every cookie of the Cookie headers, in order: an array
 *                                             of n name/value pairs (values as the client sent them)
 *   apache2gsoap_request_user(soap)           the user httpd authenticated (r->user)
 *   apache2gsoap_request_auth_type(soap)      how, e.g. "Basic" (r->ap_auth_type)
 *   apache2gsoap_request_client_address(soap) the client's address as httpd sees it: the address
 *                                             mod_remoteip gives when it is in use, else the peer's
 *   apache2gsoap_request_scheme(soap)         "http" or "https"
 *   apache2gsoap_request_is_tls(soap)         1 when the request came over TLS, else 0
 *   apache2gsoap_request_env(soap, name)      one of httpd's environment variables for the request
 *                                             (SetEnv, mod_setenvif, mod_rewrite's E=...); names
 *                                             starting with SSL_ fall back to mod_ssl's variables
 *                                             (SSL_CLIENT_S_DN, SSL_CLIENT_VERIFY, ...), so those
 *                                             need no SSLOptions +StdEnvVars
 *
 * Everything is read-only: never change or free what they return. Texts and the cookie array live in
 * the request's pool and stay valid until the request ends (after the soap_done slot returns); copy
 * what must outlive it. Their sizes are bounded by httpd's limits (LimitRequestFieldSize,
 * LimitRequestFields). Call them only on the thread that runs the operation, while the module
 * serves the request on that context. Each answers NULL (0, and a count of 0) when the item is absent
 * or when the context is not one the module is serving: the same sources built as a standalone gSOAP
 * program, or a library run outside httpd, link and run, and find nothing.
 *
 * The functions are the module's; a service library refers to them weakly, so it links without the
 * module and finds them once httpd has loaded the module. */
typedef struct apache2gsoap_cookie {
    const char* name;
    const char* value;
} apache2gsoap_cookie;

#define APACHE2GSOAP_HOSTED __attribute__((weak, visibility("default")))
APACHE2GSOAP_HOSTED const char* apache2gsoap_hosted_header(const struct soap* soap, const char* name);
APACHE2GSOAP_HOSTED const apache2gsoap_cookie* apache2gsoap_hosted_cookies(const struct soap* soap, size_t* count);
APACHE2GSOAP_HOSTED const char* apache2gsoap_hosted_user(const struct soap* soap);
APACHE2GSOAP_HOSTED const char* apache2gsoap_hosted_auth_type(const struct soap* soap);
APACHE2GSOAP_HOSTED const char* apache2gsoap_hosted_client_address(const struct soap* soap);
APACHE2GSOAP_HOSTED const char* apache2gsoap_hosted_scheme(const struct soap* soap);
APACHE2GSOAP_HOSTED int apache2gsoap_hosted_is_tls(const struct soap* soap);
APACHE2GSOAP_HOSTED const char* apache2gsoap_hosted_env(const struct soap* soap, const char* name);
#undef APACHE2GSOAP_HOSTED

static inline const char* apache2gsoap_request_header(const struct soap* soap, const char* name)
{
    return apache2gsoap_hosted_header ? apache2gsoap_hosted_header(soap, name) : NULL;
}
static inline const apache2gsoap_cookie* apache2gsoap_request_cookies(const struct soap* soap, size_t* count)
{
    if (apache2gsoap_hosted_cookies)
        return apache2gsoap_hosted_cookies(soap, count);
    if (count)
        *count = 0;
    return NULL;
}
static inline const char* apache2gsoap_request_user(const struct soap* soap)
{
    return apache2gsoap_hosted_user ? apache2gsoap_hosted_user(soap) : NULL;
}
static inline const char* apache2gsoap_request_auth_type(const struct soap* soap)
{
    return apache2gsoap_hosted_auth_type ? apache2gsoap_hosted_auth_type(soap) : NULL;
}
static inline const char* apache2gsoap_request_client_address(const struct soap* soap)
{
    return apache2gsoap_hosted_client_address ? apache2gsoap_hosted_client_address(soap) : NULL;
}
static inline const char* apache2gsoap_request_scheme(const struct soap* soap)
{
    return apache2gsoap_hosted_scheme ? apache2gsoap_hosted_scheme(soap) : NULL;
}
static inline int apache2gsoap_request_is_tls(const struct soap* soap)
{
    return apache2gsoap_hosted_is_tls ? apache2gsoap_hosted_is_tls(soap) : 0;
}
static inline const char* apache2gsoap_request_env(const struct soap* soap, const char* name)
{
    return apache2gsoap_hosted_env ? apache2gsoap_hosted_env(soap, name) : NULL;
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(SoapContextBlock, client_ip) == SOAP_CONTEXT_PREFIX_SIZE - SOAP_CONTEXT_MODULE_FIELDS_SIZE,
              "client_ip starts the module's fields");
static_assert(offsetof(SoapContextBlock, read_offset) + sizeof(size_t) == SOAP_CONTEXT_PREFIX_SIZE,
              "the module's fields end the 832-byte prefix");
static_assert(offsetof(SoapContextBlock, soap) == SOAP_CONTEXT_PREFIX_SIZE, "struct soap follows the prefix");
static_assert(sizeof(ServiceInterface) == 8 * sizeof(void*), "eight slots");
#endif

#endif
