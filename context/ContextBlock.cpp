// The block of one POST. Blocks that a request has released wait in one stack for the process, and the
// next POST on any thread takes the one released last: its lines are the likeliest still in a cache, so
// the blocks in use are about as many as the requests being served at once, not one per worker thread
// or connection (a thread-kept block is as cold as the connections are many). Each lease zero-fills
// the block for its request, so the request pool allocates none of it.
//
// One field is left as an earlier request left it: gSOAP's 64 KiB send and receive buffer (buf), two
// thirds of the block. soap_init sets its fill marks (bufidx, buflen) to 0, and gSOAP reads buf only
// below what it has itself received or written into it in the same request, as in gSOAP's own
// servers, which keep one context from request to request. The same holds for gSOAP's fixed text
// arrays (tag, id, endpoint, msgbuf and the others) past their first byte, which is set to 0: gSOAP
// reads them as strings it wrote in the same request. So neither a client nor gSOAP can tell;
// a library's own code could read stale bytes there only by reading a buffer gSOAP has not filled, and
// such code runs in httpd's process with all of its memory in reach anyway.
#include "context/ContextBlock.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A block's memory, in the stack while no request holds it.
struct HeldBlock {
    void* memory;
    size_t capacity;
    HeldBlock* next;
};

namespace {

// The struct soap of the innermost lease on this thread.
thread_local const struct soap* t_leased = nullptr;
thread_local unsigned long t_lease_serial = 0;
thread_local unsigned long t_leases_made = 0;

// The released blocks, the last released on top. Its blocks stay for the life of the process: they
// are at most as many as POSTs were once served at the same time.
pthread_mutex_t g_released_lock = PTHREAD_MUTEX_INITIALIZER;
HeldBlock* g_released = nullptr;

// The block released last, or a new record without memory.
HeldBlock* take_block()
{
    pthread_mutex_lock(&g_released_lock);
    HeldBlock* own = g_released;
    if (own != nullptr)
        g_released = own->next;
    pthread_mutex_unlock(&g_released_lock);
    if (own == nullptr)
        own = static_cast<HeldBlock*>(calloc(1, sizeof(HeldBlock)));
    return own;
}

void release_block(HeldBlock* own)
{
    pthread_mutex_lock(&g_released_lock);
    own->next = g_released;
    g_released = own;
    pthread_mutex_unlock(&g_released_lock);
}

SoapContextBlock* block_after(void* memory, const ContextLayout& layout)
{
    static_cast<ContextFrame*>(memory)->layout = &layout;
    return reinterpret_cast<SoapContextBlock*>(static_cast<char*>(memory) + sizeof(ContextFrame));
}

// Zero-fills frame and block but gSOAP's buffer; of struct soap, when the layout knows them, only the
// parts the library's soap_init does not set itself, and the first byte of each text array.
SoapContextBlock* zeroed_but_buffer(void* memory, const ContextLayout& layout)
{
    char* bytes = static_cast<char*>(memory);
    if (layout.zero_spans > 0) {
        const size_t soap = sizeof(ContextFrame) + offsetof(SoapContextBlock, soap);
        memset(bytes, 0, soap);
        for (size_t i = 0; i < layout.zero_spans; ++i)
            memset(bytes + soap + layout.zero_span[i].offset, 0, layout.zero_span[i].size);
        for (size_t i = 0; i < layout.text_heads; ++i)
            bytes[soap + layout.text_head[i]] = '\0';
        return block_after(memory, layout);
    }
    const size_t buffer = sizeof(ContextFrame) + offsetof(SoapContextBlock, soap) + layout.buffer_offset;
    const size_t after = buffer + layout.buffer_size;
    memset(bytes, 0, buffer);
    memset(bytes + after, 0, sizeof(ContextFrame) + layout.block_size - after);
    return block_after(memory, layout);
}

}  // namespace

SoapContextBlock* allocate_context_block(apr_pool_t* pool, const ContextLayout& layout)
{
    return block_after(apr_pcalloc(pool, sizeof(ContextFrame) + layout.block_size), layout);
}

ContextBlockLease::ContextBlockLease(request_rec* r, const ContextLayout& layout)
    : block_(nullptr), owner_(nullptr), outer_(t_leased), outer_serial_(t_lease_serial)
{
    t_lease_serial = ++t_leases_made;
    HeldBlock* own = take_block();
    if (own != nullptr) {
        const size_t size = sizeof(ContextFrame) + layout.block_size;
        if (own->capacity < size) {
            // Fresh memory is zero throughout, the buffer included.
            free(own->memory);
            own->memory = calloc(1, size);
            own->capacity = own->memory != nullptr ? size : 0;
        }
        if (own->memory != nullptr) {
            owner_ = own;
            block_ = zeroed_but_buffer(own->memory, layout);
            t_leased = &block_->soap;
            return;
        }
        release_block(own);
    }
    block_ = allocate_context_block(r->pool, layout);
    t_leased = &block_->soap;
}

bool ContextBlockLease::is_leased(const struct soap* soap)
{
    return soap != nullptr && soap == t_leased;
}

#ifdef GSOAP_CONTEXT_LEASE_CHECKS
void ContextBlockLease::check_leased(const struct soap* soap)
{
    if (is_leased(soap))
        return;
    // A field read through a frame that is not there reads whatever precedes the memory: stop at the
    // first such read, where the stack still shows who made it.
    fprintf(stderr, "context: struct soap %p is not the block leased on this thread (%p)\n",
            static_cast<const void*>(soap), static_cast<const void*>(t_leased));
    abort();
}
#endif

unsigned long ContextBlockLease::current()
{
    return t_leased != nullptr ? t_lease_serial : 0;
}

ContextBlockLease::~ContextBlockLease()
{
    t_leased = outer_;
    t_lease_serial = outer_serial_;
    if (owner_ != nullptr)
        release_block(owner_);
}
