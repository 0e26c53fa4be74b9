// Per child process: the Ventrel services set up before the child serves and torn down after it.
#include "lifecycle/ChildLifecycle.h"

#include <malloc.h>

#include <openssl/crypto.h>

#include "frame/ExceptionGuard.h"
#include "platform/vcbase.h"
#include "platform/vccore.h"
#include "platform/vtl.h"
#include "platform/vtlCore.h"
#include "platform/win32.h"
#include "text/BaseString.h"

namespace {

// One of each per process, written only before the workers start and after they stop.
vtl::iComponentDB* component_db = nullptr;
vtl::AutoMutex* client_mutex = nullptr;

void forget_client_mutex()
{
    delete client_mutex;
    client_mutex = nullptr;
}

void release_component_db()
{
    if (component_db != nullptr) {
        vtl::iComponentDB* held = component_db;
        component_db = nullptr;
        held->release();
    }
}

// The release at process exit, for a child whose shutdown did not get that far.
struct ReleaseAtExit {
    ~ReleaseAtExit() { gsoap_release_at_exit(); }
} release_at_exit;

}  // namespace

constexpr int kMallocReleaseBytes = 1024 * 1024;

extern "C" void gsoap_init(apr_pool_t* pool, server_rec*)
{
    // A large request body passes through gSOAP's buffers on whichever worker thread serves it, and
    // glibc keeps a freed block in that thread's arena: over many threads a child would hold several
    // times the largest body for good. Blocks from 1 MiB up are mapped and given back on free; an
    // arena gives back its free top above 1 MiB. Lower limits cost more than they save: the buffers
    // of every request of some tens of KiB were mapped, or handed back and faulted in again, each
    // time (a 64 KiB echo took half as long again).
    mallopt(M_MMAP_THRESHOLD, kMallocReleaseBytes);
    mallopt(M_TRIM_THRESHOLD, kMallocReleaseBytes);

    end_exceptions(W16("gsoap_init"), [pool] {
        // OpenSSL 3 tracks threads itself: this registration is a no-op macro there, kept so that the
        // child sets up libcrypto where the registration is still required.
        (void)CRYPTO_THREADID_set_callback(GetCurrentThreadId);

        CoInitialize(nullptr);

        if (component_db == nullptr) {
            vtl::Object* object = vtl::newInstance(vtl::COR_XMLComponentDBClassTag);
            void* found = object != nullptr ? object->queryInterface(vtl::iComponentDB::Tag) : nullptr;
            if (found != nullptr) {
                vtl::iComponentDB* db = static_cast<vtl::iComponentDB*>(found);
                db->addRef();
                component_db = db;
            } else if (object != nullptr) {
                // Nobody holds an object without the interface: one hold taken and given back ends it.
                object->addRef();
                object->release();
            }
        }

        if (client_mutex == nullptr) {
            vtl::WideString name(W16(""));
            vcCorSvrProcess::GetClientMutexName(GetCurrentProcessId(), name);
            client_mutex = new vtl::AutoMutex(name.c_str());
            client_mutex->lock();
        }

        vtl::WideString limit(W16(""));
        vcServerConfig::GetParameter(vtl::COR_MAXCPUS, limit, 0);
        if (limit.length() != 0)
            vcSA007::LimitCurrentProcessToNCPUs(vtl::util::stringToInteger(limit.c_str(), nullptr, true), false);

        apr_pool_cleanup_register(pool, nullptr, gsoap_shutdown, apr_pool_cleanup_null);
    });
}

extern "C" apr_status_t gsoap_shutdown(void*)
{
    end_exceptions(W16("gsoap_shutdown"), [] {
        if (client_mutex != nullptr) {
            client_mutex->unlock();
            forget_client_mutex();
        }
        vcCorSvrProcess::KillCorSvrDaemon();
        vtl::iComponentDBCache::ClearCache();
        release_component_db();
    });
    // A failed unlock must not leave the mutex behind: destroying it gives up the lock file.
    if (client_mutex != nullptr)
        forget_client_mutex();
    return APR_SUCCESS;
}

void gsoap_release_at_exit()
{
    release_component_db();
}

bool gsoap_holds_component_db()
{
    return component_db != nullptr;
}

bool gsoap_holds_client_mutex()
{
    return client_mutex != nullptr;
}
