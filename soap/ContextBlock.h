// The context block a service library was built for, and the block each POST gets.
//
// gSOAP's struct soap holds tables whose lengths are build options: the id table (SOAP_IDHASH entries)
// and the pointer table (SOAP_PTRHASH) next to each other, and further on a second table of
// SOAP_PTRHASH entries (mht). A library built with other lengths than the module has the same fields
// in the same order, but every field after the first two tables lies further on (or back) by the
// difference. The module so reads the fields before them (the mode flags, namespaces, limits) at its
// own offsets and the fields between them and mht (user, the callbacks, the address texts, status and
// error) through soap_tail(), which adds the library's shift; it reads nothing after mht. Each block is preceded by a small frame of the module's own that holds that
// shift, so the callbacks find it from the struct soap gSOAP hands them.
#pragma once

#include <cstddef>

#include <apr_pools.h>
#include <httpd.h>

#include "apache2gsoap/service.h"

// A library's block: its size and the shift of the fields between the first tables and mht.
struct ContextLayout {
    size_t block_size;
    ptrdiff_t tail_shift;
};

// gSOAP's own table sizes: what a library that reports no layout was built with.
constexpr size_t kGsoapDefaultIdHash = 1999;
constexpr size_t kGsoapDefaultPtrHash = 4096;

// The module's offsets are those of its own stdsoap2.h, compiled with the kit's table sizes
// (cmake/GsoapTables.cmake): a library built by the kit has the shift 0.
constexpr size_t kModuleIdHash = SOAP_CONTEXT_ID_HASH_OF_THIS_BUILD;
constexpr size_t kModulePtrHash = SOAP_PTRHASH;

// The layout of a library that reported `reported` (null: none). False when its struct soap differs
// from the module's in more than the two tables: the module cannot serve it.
inline bool context_layout_of(const SoapContextLayout* reported, ContextLayout* layout)
{
    const auto entries = [](size_t id_hash, size_t ptr_hash) {
        return static_cast<ptrdiff_t>(id_hash) + static_cast<ptrdiff_t>(ptr_hash);
    };
    const ptrdiff_t pointer = static_cast<ptrdiff_t>(sizeof(void*));
    const ptrdiff_t module_size = static_cast<ptrdiff_t>(sizeof(struct soap));
    const SoapContextLayout fallback = {
        static_cast<size_t>(
            module_size + (entries(kGsoapDefaultIdHash, kGsoapDefaultPtrHash) - entries(kModuleIdHash, kModulePtrHash) +
                           static_cast<ptrdiff_t>(kGsoapDefaultPtrHash) - static_cast<ptrdiff_t>(kModulePtrHash)) *
                              pointer),
        kGsoapDefaultIdHash, kGsoapDefaultPtrHash};
    const SoapContextLayout& r = reported != nullptr ? *reported : fallback;
    const ptrdiff_t shift = (entries(r.id_hash, r.ptr_hash) - entries(kModuleIdHash, kModulePtrHash)) * pointer;
    const ptrdiff_t mht_shift = (static_cast<ptrdiff_t>(r.ptr_hash) - static_cast<ptrdiff_t>(kModulePtrHash)) * pointer;
    if (r.ptr_hash == 0 || static_cast<ptrdiff_t>(r.soap_size) != module_size + shift + mht_shift)
        return false;
    layout->block_size = SOAP_CONTEXT_PREFIX_SIZE + r.soap_size;
    layout->tail_shift = shift;
    return true;
}

// The layout of a library built with the module's own stdsoap2.h.
inline ContextLayout module_context_layout()
{
    return ContextLayout{sizeof(SoapContextBlock), 0};
}

// The module's frame just before every block it hands to a library.
struct ContextFrame {
    ptrdiff_t tail_shift;
    void* reserved[7];
};
static_assert(sizeof(ContextFrame) == 64, "the block keeps its 64-byte alignment");

inline ContextFrame* frame_of(struct soap* soap)
{
    return reinterpret_cast<ContextFrame*>(reinterpret_cast<char*>(soap) - offsetof(SoapContextBlock, soap) -
                                           sizeof(ContextFrame));
}

// The library's struct soap seen from the module's header, shifted so that the fields after the hash
// tables (and only those) are found where the library keeps them.
inline struct soap* soap_tail(struct soap* soap)
{
    return reinterpret_cast<struct soap*>(reinterpret_cast<char*>(soap) + frame_of(soap)->tail_shift);
}

// Where each field the module reaches lies; a new one is added here.
constexpr size_t kTablesEnd = offsetof(struct soap, pblk);
constexpr size_t kSecondTable = offsetof(struct soap, mht);
static_assert(offsetof(struct soap, omode) < offsetof(struct soap, nlist) &&
                  offsetof(struct soap, namespaces) < offsetof(struct soap, nlist) &&
                  offsetof(struct soap, maxoccurs) < offsetof(struct soap, nlist) &&
                  offsetof(struct soap, recv_maxlength) < offsetof(struct soap, nlist),
              "read at the module's offsets");
static_assert(offsetof(struct soap, user) >= kTablesEnd && offsetof(struct soap, fposthdr) >= kTablesEnd &&
                  offsetof(struct soap, fparse) >= kTablesEnd && offsetof(struct soap, fparsehdr) >= kTablesEnd &&
                  offsetof(struct soap, fsend) >= kTablesEnd && offsetof(struct soap, frecv) >= kTablesEnd &&
                  offsetof(struct soap, endpoint) >= kTablesEnd && offsetof(struct soap, port) >= kTablesEnd &&
                  offsetof(struct soap, status) >= kTablesEnd && offsetof(struct soap, error) >= kTablesEnd,
              "read through soap_tail()");
static_assert(offsetof(struct soap, error) < kSecondTable && offsetof(struct soap, status) < kSecondTable &&
                  offsetof(struct soap, user) < kSecondTable && offsetof(struct soap, endpoint) < kSecondTable,
              "soap_tail() holds only up to the second table");

// A zero-filled block of the layout, with its frame, from the pool.
SoapContextBlock* allocate_context_block(apr_pool_t* pool, const ContextLayout& layout);

// The block of one POST: the worker thread's own, zero-filled for the request but for gSOAP's buffer
// (see ContextBlock.cpp), or a zero-filled one from the request pool when the thread's block is in use
// already (a request served inside another one). The block is the request's until the lease ends,
// after the library's soap_done.
struct ThreadBlock;
class ContextBlockLease {
public:
    // Whether soap is the struct soap of a block leased on this thread now: only then may the module
    // look for its frame (a library may hand over a copy of its context, made elsewhere).
    static bool is_leased(const struct soap* soap);

    ContextBlockLease(request_rec* r, const ContextLayout& layout);
    ~ContextBlockLease();
    ContextBlockLease(const ContextBlockLease&) = delete;
    ContextBlockLease& operator=(const ContextBlockLease&) = delete;
    SoapContextBlock* block() const { return block_; }

private:
    SoapContextBlock* block_;
    struct ThreadBlock* owner_;  // the thread's block record, when the block is the thread's
    const struct soap* outer_;   // the lease this one is nested in, if any
};
