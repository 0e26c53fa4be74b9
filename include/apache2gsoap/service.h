/* The interface between the Apache gSOAP module and a gSOAP service library.
 *
 * A service library is a shared library that carries its own gSOAP runtime and exports one function,
 * apache_init_soap_interface, which fills the ServiceInterface it is given. The module calls the
 * slots with the address of a SoapContextBlock: zero-filled memory, never constructed by the module,
 * made of an 832-byte prefix (its last fields the module's) followed by gSOAP's struct soap of the
 * headers in use. The soap_init slot typically runs soap_init() on &block->soap.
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

/* Exported by every service library under this exact name (the only symbol it exports). */
__attribute__((visibility("default"))) void apache_init_soap_interface(ServiceInterface* service_interface);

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
