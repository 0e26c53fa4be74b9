// The allocator of every BaseString buffer; tests may put a hook in front of it.
#include <stdlib.h>

#include <atomic>

#include "platform/vtlCore.h"

namespace vtl {
namespace {

std::atomic<void* (*)(size_t)> g_allocHook{nullptr};

}  // namespace

void* AllocBase::_alloc(size_t bytes)
{
    void* (*hook)(size_t) = g_allocHook.load(std::memory_order_relaxed);
    if (hook != nullptr)
        return hook(bytes);
    return malloc(bytes ? bytes : 1);
}

void AllocBase::_free(void* block)
{
    free(block);
}

void AllocBase::setAllocHook(void* (*hook)(size_t bytes))
{
    g_allocHook.store(hook);
}

}  // namespace vtl
