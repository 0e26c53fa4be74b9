# The sizes of gSOAP's hash tables in struct soap (see GsoapService.cmake for how they were chosen):
# gsoap_service_library builds libraries with them, and the module is compiled with them, so that the
# module reads a library built by the kit at its own offsets. gsoap_context_tables carries them to
# every target of the module that includes stdsoap2.h.
include_guard(GLOBAL)

set(GSOAP_ID_HASH 131 CACHE STRING "Entries of gSOAP's id hash table (SOAP_IDHASH) in service libraries")
set(GSOAP_PTR_HASH 32 CACHE STRING "Entries of gSOAP's pointer hash table (SOAP_PTRHASH, a power of 2)")

add_library(gsoap_context_tables INTERFACE)
target_compile_definitions(gsoap_context_tables INTERFACE SOAP_IDHASH=${GSOAP_ID_HASH} SOAP_PTRHASH=${GSOAP_PTR_HASH})
