// The block of one POST. Each worker thread keeps one block and zero-fills it for every request it
// serves, so the memory stays in that CPU's caches and the request pool allocates none of it.
#include "soap/ContextBlock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct ThreadBlock {
    void* memory = nullptr;
    size_t capacity = 0;
    bool in_use = false;
    ~ThreadBlock() { free(memory); }
};

thread_local ThreadBlock t_block;

SoapContextBlock* zeroed_block(void* memory, const ContextLayout& layout)
{
    memset(memory, 0, sizeof(ContextFrame) + layout.block_size);
    static_cast<ContextFrame*>(memory)->tail_shift = layout.tail_shift;
    return reinterpret_cast<SoapContextBlock*>(static_cast<char*>(memory) + sizeof(ContextFrame));
}

}  // namespace

SoapContextBlock* allocate_context_block(apr_pool_t* pool, const ContextLayout& layout)
{
    return zeroed_block(apr_palloc(pool, sizeof(ContextFrame) + layout.block_size), layout);
}

ContextBlockLease::ContextBlockLease(request_rec* r, const ContextLayout& layout)
    : block_(nullptr), thread_block_(false)
{
    ThreadBlock& own = t_block;
    if (!own.in_use) {
        const size_t size = sizeof(ContextFrame) + layout.block_size;
        if (own.capacity < size) {
            free(own.memory);
            own.memory = malloc(size);
            own.capacity = own.memory != nullptr ? size : 0;
        }
        if (own.memory != nullptr) {
            own.in_use = true;
            thread_block_ = true;
            block_ = zeroed_block(own.memory, layout);
            return;
        }
    }
    block_ = allocate_context_block(r->pool, layout);
}

ContextBlockLease::~ContextBlockLease()
{
    if (thread_block_)
        t_block.in_use = false;
}
