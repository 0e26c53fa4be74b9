// The installation root and its settings file, which all the Ventrel stand-ins read.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/src/internal.h"

namespace vtl {
namespace detail {

// Finds the installation root and answers lookups in its settings file. setting and settingNumber
// go through one process-wide SettingsCache, whose lookup stats the file on each call and parses
// it again only when it has changed. A mutex guards the cached values, and results are copied out
// while it is held. The root is worked out anew each time, so a changed VENTREL_HOME or working
// directory takes effect at the next lookup.
std::string installRoot()
{
    const char* home = getenv("VENTREL_HOME");
    if (home != nullptr && *home != '\0')
        return home;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) != nullptr)
        return buffer;
    return ".";
}

std::string runFolder()
{
    return installRoot() + "/run";
}

std::string settingsPath()
{
    return installRoot() + "/ventrel.settings";
}

namespace {

std::string trimmed(const std::string& text)
{
    const char* space = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The parsed settings file, kept until the file (path, inode, size or time) changes.
struct SettingsCache {
    std::mutex mutex;
    std::string path;
    struct stat status = {};
    bool present = false;
    std::unordered_map<std::string, std::string> values;

    static bool same(const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }

    // Lines without '=' or with an empty key are skipped. The split is at the first '=', so "a =
    // b=c" gives key "a" and value "b=c"; a '#' later in a line belongs to the value.
    void parse(FILE* file)
    {
        values.clear();
        char* line = nullptr;
        size_t capacity = 0;
        while (getline(&line, &capacity, file) >= 0) {
            std::string text = trimmed(line);
            if (text.empty() || text[0] == '#')
                continue;
            size_t equals = text.find('=');
            if (equals == std::string::npos)
                continue;
            std::string key = trimmed(text.substr(0, equals));
            if (!key.empty())
                values[key] = trimmed(text.substr(equals + 1));  // the last line of a key wins
        }
        // getline reuses and grows one buffer across the lines, so it is freed once, after the
        // loop.
        free(line);
    }

    bool lookup(const char* key, std::string& value)
    {
        std::string now = settingsPath();
        struct stat current;
        bool exists = stat(now.c_str(), &current) == 0;
        std::lock_guard<std::mutex> hold(mutex);
        if (!exists) {
            // Forces a fresh parse when the file comes back, even if its status looks the same.
            present = false;
            values.clear();
            return false;
        }
        if (!present || now != path || !same(current, status)) {
            FILE* file = fopen(now.c_str(), "re");
            if (file == nullptr)
                return false;
            parse(file);
            fclose(file);
            path = now;
            // This status was taken before the file was read, so a change made in between shows up
            // as a difference at the next lookup.
            status = current;
            present = true;
        }
        auto found = values.find(key);
        if (found == values.end())
            return false;
        value = found->second;
        return true;
    }
};

SettingsCache& settingsCache()
{
    static SettingsCache* cache = new SettingsCache;  // never destroyed: used until the process ends
    return *cache;
}

}  // namespace

bool setting(const char* key, std::string& value)
{
    if (key == nullptr)
        return false;
    return settingsCache().lookup(key, value);
}

// Accepts only a positive decimal number with nothing after it: "30" gives 30, while "30s", "0",
// "-5" and an out-of-range value give the fallback.
long settingNumber(const char* key, long fallback)
{
    std::string text;
    if (!setting(key, text) || text.empty())
        return fallback;
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old error must be cleared first.
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0)
        return fallback;
    return value;
}

}  // namespace detail
}  // namespace vtl
