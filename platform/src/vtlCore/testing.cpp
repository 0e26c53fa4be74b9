// The core library's test controls (platform/testing.h) that reach more than one of its files.
#include "platform/testing.h"
#include "platform/src/vtlCore/core.h"

namespace platform_testing {

void reloadSettings()
{
    vtl::core::forgetTraceSetting();
    vtl::core::forgetMirrorPath();
}

void resetVtlCore()
{
    failNextUnlock(Fault::None);
    vtl::AllocBase::setAllocHook(nullptr);
    vtl::Exception::ShareMirrorErrorLog(nullptr);
    vtl::Exception::SetMirrorErrorLog(false);
    reloadSettings();
}

}  // namespace platform_testing
