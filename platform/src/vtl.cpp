// vtl: the XML component database object with its reference count and interface query, its cache,
// and the shared constants.
#include "platform/vtl.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "platform/testing.h"

namespace vtl {

const ClassTagDecl iComponentDB::Tag = {"vtl::iComponentDB"};
const char* const COR_XMLComponentDBClassTag = "COR_XMLComponentDB";
const wchar16* const COR_MAXCPUS = W16("COR_MAXCPUS");
const wchar16* const COR_ErrorLogFilenameApache = W16("apache_error.log");

Object::~Object() {}
iComponentDB::~iComponentDB() {}

namespace {

std::atomic<int> g_instances{0};
std::atomic<int> g_clearCacheCalls{0};
std::atomic<platform_testing::Fault> g_newInstanceFault{platform_testing::Fault::None};

// The database's cache: what the instances have looked up, by name. Each instance enters its
// catalogue when it is made; ClearCache empties it.
std::mutex g_cacheMutex;
std::unordered_map<std::string, int>& cache()
{
    static auto* entries = new std::unordered_map<std::string, int>;
    return *entries;
}

// The XML component database. newInstance hands it out without a hold: the first hold keeps it
// alive and the last release destroys it.
class ComponentDB : public Object, public iComponentDB {
public:
    explicit ComponentDB(bool answers) : answers_(answers)
    {
        ++g_instances;
        std::lock_guard<std::mutex> hold(g_cacheMutex);
        ++cache()["catalogue"];
    }
    ~ComponentDB() override { --g_instances; }

    void* queryInterface(const ClassTagDecl& tag) override
    {
        if (answers_ && (&tag == &iComponentDB::Tag || (tag.name && strcmp(tag.name, iComponentDB::Tag.name) == 0)))
            return static_cast<iComponentDB*>(this);
        return nullptr;
    }
    void addRef() override { holds_.fetch_add(1, std::memory_order_relaxed); }
    void release() override
    {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int holdCount() const override { return holds_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> holds_{0};
    bool answers_;
};

}  // namespace

void iComponentDBCache::ClearCache()
{
    ++g_clearCacheCalls;
    std::lock_guard<std::mutex> hold(g_cacheMutex);
    cache().clear();
}

int iComponentDBCache::entries()
{
    std::lock_guard<std::mutex> hold(g_cacheMutex);
    return static_cast<int>(cache().size());
}

Object* newInstance(const char* classTag)
{
    platform_testing::Fault fault = g_newInstanceFault.exchange(platform_testing::Fault::None);
    switch (fault) {
    case platform_testing::Fault::VentrelException:
        throw Exception(W16("vtl::newInstance: injected failure for %s"), classTag);
    case platform_testing::Fault::BadAlloc: throw std::bad_alloc();
    case platform_testing::Fault::Other: throw std::runtime_error("injected failure");
    default: break;
    }
    if (classTag == nullptr || strcmp(classTag, COR_XMLComponentDBClassTag) != 0)
        throw Exception(W16("vtl::newInstance: no class is known by the tag %s"), classTag);
    return new ComponentDB(fault != platform_testing::Fault::NoInterface);
}

}  // namespace vtl

namespace platform_testing {

void failNextNewInstance(Fault fault)
{
    vtl::g_newInstanceFault.store(fault);
}
int componentDBInstances()
{
    return vtl::g_instances.load();
}
int clearCacheCalls()
{
    return vtl::g_clearCacheCalls.load();
}
void resetVtl()
{
    vtl::g_newInstanceFault.store(Fault::None);
    vtl::g_clearCacheCalls.store(0);
}

}  // namespace platform_testing
