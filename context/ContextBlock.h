// The context block each POST gets, and the module's frame before it.
//
// Every block the module hands to a library is preceded by a small frame of the module's own that
// points at the library's layout (context/ContextLayout.h), so that the callbacks find where the
// library keeps each field from the struct soap gSOAP hands them (context/ContextFields.h).
#pragma once

#include <cstddef>

#include <apr_pools.h>
#include <httpd.h>

#include "apache2gsoap/service.h"
#include "context/ContextLayout.h"

// The module's frame just before every block it hands to a library.
struct ContextFrame {
    const ContextLayout* layout;
    void* reserved[7];
};
static_assert(sizeof(ContextFrame) == 64, "the block keeps its 64-byte alignment");

inline ContextFrame* frame_of(const struct soap* soap)
{
    return reinterpret_cast<ContextFrame*>(const_cast<char*>(reinterpret_cast<const char*>(soap)) -
                                           offsetof(SoapContextBlock, soap) - sizeof(ContextFrame));
}

// A zero-filled block of the layout, with its frame, from the pool. The layout must outlive the block.
SoapContextBlock* allocate_context_block(apr_pool_t* pool, const ContextLayout& layout);

// The block of one POST: the one an earlier request of the process released last, zero-filled for the
// request but for gSOAP's buffer (see ContextBlock.cpp), or a zero-filled one from the request pool
// when no memory is to be had. The block is the request's until the lease ends, after the library's
// soap_done.
struct HeldBlock;
class ContextBlockLease {
public:
    // Whether soap is the struct soap of a block leased on this thread now: only then may the module
    // look for its frame (a library may hand over a copy of its context, made elsewhere).
    static bool is_leased(const struct soap* soap);
    // A number that tells the innermost lease on this thread from every earlier one; 0 outside a lease.
    static unsigned long current();
#ifdef GSOAP_CONTEXT_LEASE_CHECKS
    // Ends the process, naming soap, when it is not the block leased on this thread (sanitizer builds).
    static void check_leased(const struct soap* soap);
#endif

    ContextBlockLease(request_rec* r, const ContextLayout& layout);
    ~ContextBlockLease();
    ContextBlockLease(const ContextBlockLease&) = delete;
    ContextBlockLease& operator=(const ContextBlockLease&) = delete;
    SoapContextBlock* block() const
    {
        return block_;
    }

private:
    SoapContextBlock* block_;
    struct HeldBlock* owner_;   // the block's record, when the block is not from the request pool
    const struct soap* outer_;  // the lease this one is nested in, if any
    unsigned long outer_serial_;
};
