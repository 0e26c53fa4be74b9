// The mirror switch. On its own it is one flag per process; a web server that serves from several
// child processes gives every child the same word of shared memory (ShareMirrorErrorLog, made in the
// parent before the children start), so that one server has one switch.
#include <atomic>

#include "platform/vtlCore.h"

namespace vtl {
namespace {

std::atomic<int> g_ownSwitch{0};
std::atomic<int*> g_sharedSwitch{nullptr};

}  // namespace

void Exception::ShareMirrorErrorLog(int* word)
{
    g_sharedSwitch.store(word);
}

void Exception::SetMirrorErrorLog(bool on)
{
    if (int* word = g_sharedSwitch.load())
        __atomic_store_n(word, on ? 1 : 0, __ATOMIC_SEQ_CST);
    else
        g_ownSwitch.store(on ? 1 : 0);
}

bool Exception::GetMirrorErrorLog()
{
    if (int* word = g_sharedSwitch.load())
        return __atomic_load_n(word, __ATOMIC_SEQ_CST) != 0;
    return g_ownSwitch.load() != 0;
}

}  // namespace vtl
