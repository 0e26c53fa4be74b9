// The block of one POST. Each worker thread keeps one block and zero-fills it for every request it
// serves, so the memory stays in that CPU's caches and the request pool allocates none of it.
//
// One field is left as the thread's previous request left it: gSOAP's 64 KiB send and receive buffer
// (buf), two thirds of the block. soap_init sets its fill marks (bufidx, buflen) to 0, and gSOAP reads
// buf only below what it has itself received or written into it in the same request, as in gSOAP's own
// servers, which keep one context from request to request. So neither a client nor gSOAP can tell;
// a library's own code could read stale bytes there only by reading a buffer gSOAP has not filled, and
// such code runs in httpd's process with all of its memory in reach anyway.
#include "soap/ContextBlock.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

// One per worker thread that has served a POST.
struct ThreadBlock {
    void* memory;
    size_t capacity;
    bool in_use;
};

namespace {

// The struct soap of the innermost lease on this thread.
thread_local const struct soap* t_leased = nullptr;
thread_local unsigned long t_lease_serial = 0;
thread_local unsigned long t_leases_made = 0;

// The thread's block hangs on a thread key, whose destructor runs when a thread ends (mod_http2's
// workers come and go) but not in a process's exit, which prefork calls from a signal handler.
pthread_key_t g_block_key;
pthread_once_t g_block_key_once = PTHREAD_ONCE_INIT;

extern "C" void release_thread_block(void* data)
{
    ThreadBlock* own = static_cast<ThreadBlock*>(data);
    free(own->memory);
    free(own);
}

extern "C" void make_block_key()
{
    pthread_key_create(&g_block_key, release_thread_block);
}

ThreadBlock* thread_block()
{
    pthread_once(&g_block_key_once, make_block_key);
    ThreadBlock* own = static_cast<ThreadBlock*>(pthread_getspecific(g_block_key));
    if (own == nullptr) {
        own = static_cast<ThreadBlock*>(calloc(1, sizeof(ThreadBlock)));
        if (own != nullptr && pthread_setspecific(g_block_key, own) != 0) {
            free(own);
            own = nullptr;
        }
    }
    return own;
}

SoapContextBlock* block_after(void* memory, const ContextLayout& layout)
{
    static_cast<ContextFrame*>(memory)->layout = &layout;
    return reinterpret_cast<SoapContextBlock*>(static_cast<char*>(memory) + sizeof(ContextFrame));
}

// Zero-fills frame and block but gSOAP's buffer.
SoapContextBlock* zeroed_but_buffer(void* memory, const ContextLayout& layout)
{
    char* bytes = static_cast<char*>(memory);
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
    ThreadBlock* own = thread_block();
    if (own != nullptr && !own->in_use) {
        const size_t size = sizeof(ContextFrame) + layout.block_size;
        if (own->capacity < size) {
            // Fresh memory is zero throughout, the buffer included.
            free(own->memory);
            own->memory = calloc(1, size);
            own->capacity = own->memory != nullptr ? size : 0;
        }
        if (own->memory != nullptr) {
            own->in_use = true;
            owner_ = own;
            block_ = zeroed_but_buffer(own->memory, layout);
            t_leased = &block_->soap;
            return;
        }
    }
    block_ = allocate_context_block(r->pool, layout);
    t_leased = &block_->soap;
}

bool ContextBlockLease::is_leased(const struct soap* soap)
{
    return soap != nullptr && soap == t_leased;
}

unsigned long ContextBlockLease::current()
{
    return t_leased != nullptr ? t_lease_serial : 0;
}

ContextBlockLease::~ContextBlockLease()
{
    t_leased = outer_;
    t_lease_serial = outer_serial_;
    if (owner_ != nullptr)
        owner_->in_use = false;
}
