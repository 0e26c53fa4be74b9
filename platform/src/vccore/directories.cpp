// vccore's installation directories and server settings, both read from the settings file.
#include <string>

#include "platform/src/internal.h"
#include "platform/vccore.h"

// Answers folder and server setting lookups through vtl::detail::setting on each call, so no value
// is kept here.
const wchar16* const PATHSEP = W16("/");

vtl::WideString vcCorDir::GetDirectory(int directoryType)
{
    std::string path;
    std::string key = "COR_DIR_" + std::to_string(directoryType);
    // An unset and an empty setting count alike: type 8 then gives the root plus "/apache", other
    // types the root itself.
    if (!vtl::detail::setting(key.c_str(), path) || path.empty()) {
        path = vtl::detail::installRoot();
        if (directoryType == 8)
            path += "/apache";
    }
    // "/a//" becomes "/a", while a lone "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return vtl::WideString(path.c_str());
}

bool vcServerConfig::GetParameter(const wchar16* name, vtl::WideString& value, int fileType)
{
    std::string key, text;
    if (name == nullptr || !vtl::detail::narrowBytes(name, key) || key.empty())
        return false;
    if (!vtl::detail::setting(key.c_str(), text))
        return false;
    value.assign(text.c_str());
    return true;
}
