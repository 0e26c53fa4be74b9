// The Rest service's handlers, shared by the service library and its standalone server:
//   GET    /rest/items            the names, one a line (text/plain)
//   GET    /rest/items/<name>     the item's text (text/plain), or ?format=json (application/json); 404
//   PUT    /rest/items/<name>     reads the body as it arrives and answers its length and FNV-1a hash
//   DELETE /rest/items/<name>     204 for an item, 404 for any other name
// Every other method keeps gSOAP's own handler (PATCH: 405, OPTIONS and HEAD: 200 with no body).
#include <cstdio>
#include <cstring>
#include <string>

#include "soapH.h"

#include "apache2gsoap/service.h"

namespace {

struct Item {
    const char* name;
    const char* text;
};
const Item kItems[] = {{"alpha", "The first letter."}, {"beta", "The second letter."}};
const char kPrefix[] = "/rest/items";

const Item* find_item(const char* name)
{
    for (const Item& item : kItems) {
        if (strcmp(item.name, name) == 0)
            return &item;
    }
    return nullptr;
}

// The item name of the request's path ("" for the list), without the query; null when the path is
// not under /rest/items.
std::string item_name(struct soap* soap, bool* under)
{
    std::string path = soap->path;
    const size_t query = path.find('?');
    if (query != std::string::npos)
        path.erase(query);
    const size_t prefix = sizeof kPrefix - 1;
    *under = path.compare(0, prefix, kPrefix) == 0 && (path.size() == prefix || path[prefix] == '/');
    return *under && path.size() > prefix ? path.substr(prefix + 1) : std::string();
}

// One answer of the given status and content type, as gSOAP's own server writes it.
int answer(struct soap* soap, int status, const char* type, const std::string& body)
{
    soap->http_content = type;
    if (soap_response(soap, SOAP_FILE + status) || soap_send_raw(soap, body.data(), body.size()) || soap_end_send(soap))
        return soap_closesock(soap);
    return SOAP_OK;
}

int get_item(struct soap* soap)
{
    bool under = false;
    const std::string name = item_name(soap, &under);
    if (!under)
        return 404;
    if (name.empty()) {
        std::string list;
        for (const Item& item : kItems)
            list.append(item.name).append("\n");
        return answer(soap, 200, "text/plain; charset=utf-8", list);
    }
    const Item* item = find_item(name.c_str());
    if (item == nullptr)
        return 404;
    const char* query = strchr(soap->path, '?');
    if (query != nullptr && strcmp(query, "?format=json") == 0)
        return answer(soap, 200, "application/json",
                      std::string("{\"name\":\"") + item->name + "\",\"text\":\"" + item->text + "\"}");
    return answer(soap, 200, "text/plain; charset=utf-8", std::string(item->text) + "\n");
}

// The body is read as it arrives, byte by byte through gSOAP's buffer, and never held whole.
int put_item(struct soap* soap)
{
    bool under = false;
    const std::string name = item_name(soap, &under);
    if (!under || name.empty())
        return 404;
    ULONG64 left = soap->length;
    const bool until_end = left == 0 && (soap->mode & SOAP_IO) == SOAP_IO_CHUNK;
    unsigned long long count = 0, hash = 14695981039346656037ull;
    while (until_end || left > 0) {
        const soap_wchar c = soap_get1(soap);
        if (static_cast<int>(c) == EOF)
            break;
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        ++count;
        --left;
    }
    char text[96];
    snprintf(text, sizeof text, "%s: %llu bytes, fnv-1a %016llx\n", name.c_str(), count, hash);
    return answer(soap, 200, "text/plain; charset=utf-8", text);
}

int delete_item(struct soap* soap)
{
    bool under = false;
    const std::string name = item_name(soap, &under);
    if (!under || find_item(name.c_str()) == nullptr)
        return 404;
    return soap_send_empty_response(soap, 204);
}

}  // namespace

int r__lookup(struct soap* soap, std::string name, struct r__lookupResponse& response)
{
    const Item* item = find_item(name.c_str());
    if (item == nullptr)
        return soap_sender_fault(soap, "No such item", nullptr);
    response.text = item->text;
    return SOAP_OK;
}

// What the standalone server's main() sets before serving; the module runs it on each request.
extern "C" int apache_configure_soap_context(struct soap* soap)
{
    soap->fget = get_item;
    soap->fput = put_item;
    soap->fdel = delete_item;
    return SOAP_OK;
}
