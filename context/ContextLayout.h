// Where the fields the module reads lie in a service library's struct soap.
//
// gSOAP's struct soap holds buffers and tables whose lengths are build options: the id table
// (SOAP_IDHASH) and the pointer table (SOAP_PTRHASH) near its start, the send and receive buffer
// (SOAP_BUFLEN) further on, a second table of SOAP_PTRHASH entries (mht) after that; WITH_LEAN and
// its kind change the struct throughout. A library built by the kit reports the offsets of the fields
// the module reads (apache_soap_context_fields), measured by its own compiler. For a library that
// reports only its table sizes, or nothing, the offsets are worked out from the module's own header
// and then confirmed on a block the library's soap_init has run on: a layout that cannot be confirmed
// is refused, never read at a guessed offset.
#pragma once

#include <cstddef>

#include "apache2gsoap/service.h"
#include "context/TextArrays.h"

// The fields of struct soap that the module reads or writes, in the order of service.h's list:
// context_field::maxlevel and so on, and context_field::count of them.
namespace context_field {
#define CONTEXT_FIELD_ENUMERATOR_(name, kind) name,
enum Id : int { SOAP_CONTEXT_FIELD_LIST(CONTEXT_FIELD_ENUMERATOR_) count };
#undef CONTEXT_FIELD_ENUMERATOR_
}  // namespace context_field
using ContextField = context_field::Id;
constexpr int kContextFields = context_field::count;

// A run of bytes in struct soap.
struct ContextSpan {
    size_t offset;
    size_t size;
};
constexpr size_t kZeroSpans = 6;
// gSOAP's fixed text arrays (context/TextArrays.h).
#define GSOAP_COUNT_TEXT_ARRAY(name) +1
constexpr size_t kTextHeads = 0 GSOAP_FIXED_TEXT_ARRAYS(GSOAP_COUNT_TEXT_ARRAY);
#undef GSOAP_COUNT_TEXT_ARRAY

// The offset of a field that a library's build does not have.
constexpr size_t kNoField = static_cast<size_t>(-1);

// A library's block: its size, gSOAP's buffer in it and the offset of each field in its struct soap.
struct ContextLayout {
    size_t block_size;     // the 832-byte prefix and struct soap
    size_t soap_size;      // sizeof(struct soap)
    size_t buffer_offset;  // gSOAP's buf, within struct soap
    size_t buffer_size;
    size_t text_size;  // the length of endpoint, path and host (SOAP_TAGLEN)
    size_t offset[kContextFields];
    bool reported;  // the library reported its field offsets: nothing to confirm
    // The parts of struct soap that gSOAP's soap_init does not set whole (all but buf, the hash tables
    // and the text arrays): only these are zero-filled before it runs, and of each text array its first
    // byte (text_head, an offset in struct soap). 0: all of it but buf.
    size_t zero_spans;
    ContextSpan zero_span[kZeroSpans];
    size_t text_heads;
    size_t text_head[kTextHeads];
    // gSOAP's id table (iht, an offset in struct soap) and its entries; 0 entries: where it lies is
    // not known, or the library was built without one.
    size_t id_table;
    size_t id_hash;
    // Where gSOAP's header parser leaves what it reads of the three headers every POST carries
    // (http_content, length, body, action; offsets in struct soap, kNoField when not known), and that
    // parser's address in the library (null: not known): while the context's parser is gSOAP's own,
    // the module sets those fields as it would.
    struct {
        size_t http_content, length, body, action;
    } parsed;
    const void* gsoap_parsehdr;
};

// gSOAP's own table sizes: what a library that reports no layout was built with.
constexpr size_t kGsoapDefaultIdHash = 1999;
constexpr size_t kGsoapDefaultPtrHash = 4096;

// The module's own header is compiled with the kit's table sizes (cmake/GsoapTables.cmake).
constexpr size_t kModuleIdHash = SOAP_CONTEXT_ID_HASH_OF_THIS_BUILD;
constexpr size_t kModulePtrHash = SOAP_PTRHASH;

// The layout of a library built with the module's own stdsoap2.h; it lives as long as the process.
const ContextLayout& module_context_layout();

// The layout of a library that reported fields (null: none) or only its table sizes (null: none);
// false when what it reported cannot be served (what differs is then written to `what`).
bool context_layout_of(const SoapContextFields* fields, const SoapContextLayout* tables, ContextLayout* layout,
                       char* what, size_t what_size);

// Runs the library's soap_init (and then its soap_done) on a zero-filled block of the layout and checks
// that soap_init wrote what gSOAP writes at the offsets the layout names and nothing past its end.
// False, with what differs in `what`, when the layout is not the library's.
bool confirm_context_layout(const ServiceInterface& service, const ContextLayout& layout, char* what, size_t what_size);
