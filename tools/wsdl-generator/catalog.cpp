// Finding a service's document by its name or by the path it is served at.
#include "catalog.h"

#include <algorithm>
#include <vector>

#include <dirent.h>

#include "address.h"
#include "document.h"
#include "query.h"

namespace {

struct PathItem {
    std::string name, path;
};

// The Name=/path items of WSDL_SERVICE_PATHS (blanks or commas between them); an error text when one
// is not Name=/path.
const char* path_items(const char* setting, std::vector<PathItem>& items)
{
    // A null setting reads as an empty one: no items and no error.
    std::string text = setting != nullptr ? setting : "";
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == ','))
            ++i;
        size_t end = text.find_first_of(" \t\n,", i);
        if (end == std::string::npos)
            end = text.size();
        // Reached when only separators were left at the end of the setting.
        if (end == i)
            break;
        std::string item = text.substr(i, end - i);
        i = end;
        size_t eq = item.find('=');
        // The first '=' splits the item, so the path may hold more of them: "Orders=/a=b" gives
        // the path "/a=b". The name only has to be non-empty here; find_service_at applies
        // valid_name to it later.
        if (eq == std::string::npos || eq == 0 || !valid_url_path(item.substr(eq + 1)))
            return "WSDL_SERVICE_PATHS holds an item that is not Name=/path";
        items.push_back({item.substr(0, eq), item.substr(eq + 1)});
    }
    return nullptr;
}

std::vector<std::string> split_folders(const std::string& folders)
{
    std::vector<std::string> out;
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        // Empty pieces are skipped, so "a::b" gives a and b, and an empty list gives no folders
        // instead of the file system's root.
        if (end > start)
            out.push_back(folders.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The service names of a folder's NAME.wsdl entries, sorted.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        const std::string suffix = ".wsdl";
        // The size test comes first so that the compare offset cannot wrap; it also drops a file
        // named just ".wsdl", which would leave an empty name.
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string name = file.substr(0, file.size() - suffix.size());
        if (valid_name(name))
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the choice between two services at the same path
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the first item with the name, so a later duplicate has no effect. The pointer goes into
// the vector and holds only while that is unchanged.
const PathItem* item_for(const std::vector<PathItem>& items, const std::string& name)
{
    for (const PathItem& item : items)
        if (item.name == name)
            return &item;
    return nullptr;
}

}  // namespace

const char* configured_path(const char* setting, const std::string& service, std::string& path, bool& found)
{
    found = false;
    std::vector<PathItem> items;
    if (const char* error = path_items(setting, items))
        return error;
    // When the setting has no item for the service, path keeps the caller's value and only found
    // tells the outcome.
    if (const PathItem* item = item_for(items, service)) {
        path = item->path;
        found = true;
    }
    return nullptr;
}

// The name is joined into the file path as it is, so it should have passed valid_name before, as
// it has in both loops of find_service_at.
bool find_document(const std::string& folders, const std::string& name, std::string& doc)
{
    for (const std::string& folder : split_folders(folders))
        if (read_document(folder + "/" + name + ".wsdl", doc))
            return true;
    return false;
}

const char* find_service_at(const std::string& folders, const char* setting, const std::string& path, std::string& name,
                            std::string& doc, bool& found)
{
    found = false;
    std::vector<PathItem> items;
    if (const char* error = path_items(setting, items))
        return error;
    // The setting is tried before the folders. With "A=/x,A=/y" a request for /y skips the second
    // item, since item_for returns the first. An item whose document cannot be found does not end
    // the search.
    for (const PathItem& item : items) {
        // Only the first item for a name counts, as configured_path reads the setting.
        if (item_for(items, item.name) == &item && same_path(item.path, path) && valid_name(item.name) &&
            find_document(folders, item.name, doc)) {
            name = item.name;
            found = true;
            return nullptr;
        }
    }
    for (const std::string& folder : split_folders(folders)) {
        for (const std::string& candidate : names_in(folder)) {
            // This holds even when the item's path is not the one asked for: a service moved by
            // the setting no longer answers at its definition's path.
            if (item_for(items, candidate) != nullptr)
                continue;  // served where the setting says
            // Read into a local text, so candidates that do not match leave the caller's doc
            // alone.
            std::string text;
            // The document the name would give: the first folder's, which may be this one's.
            if (!find_document(folders, candidate, text) || !same_path(defined_path(text), path))
                continue;
            name = candidate;
            doc = text;
            found = true;
            return nullptr;
        }
    }
    // No match is not an error: the result is null with found still false.
    return nullptr;
}
