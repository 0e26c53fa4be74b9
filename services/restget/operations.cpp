// The RestGet service's GET handler and SOAP operation, shared by the service library and its
// standalone server. The httpget plugin calls the handler for every GET:
//   GET /restget/hello?name=<name>   an HTML greeting (text/html)
//   any other path                   404
// PUT, DELETE and PATCH keep gSOAP's own handlers (405); HEAD and OPTIONS answer 200.
#include <cstring>
#include <string>

#include "soapH.h"

#include "apache2gsoap/service.h"
#include "httpget.h"

namespace {

std::string greeting_for(const std::string& name)
{
    return "Hello, " + name + "!";
}

// HTML-escapes the text a client chose.
std::string escaped(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += *p;
        }
    }
    return out;
}

int get_handler(struct soap* soap)
{
    if (strncmp(soap->path, "/restget/hello", 14) != 0 || (soap->path[14] != '\0' && soap->path[14] != '?'))
        return 404;
    const char* name = "world";
    // soap_query_key and soap_query_val decode in place, within soap->path.
    for (char* query = soap_query(soap); query != nullptr;) {
        const char* key = soap_query_key(soap, &query);
        const char* value = soap_query_val(soap, &query);
        if (key != nullptr && value != nullptr && strcmp(key, "name") == 0)
            name = value;
    }
    const std::string page = "<html><body><p>" + escaped(greeting_for(name).c_str()) + "</p></body></html>\n";
    if (soap_response(soap, SOAP_HTML) || soap_send(soap, page.c_str()) || soap_end_send(soap))
        return soap_closesock(soap);
    return SOAP_OK;
}

}  // namespace

int h__greet(struct soap*, std::string name, struct h__greetResponse& response)
{
    response.greeting = greeting_for(name);
    return SOAP_OK;
}

// The plugin, where the module's transport is in place (and once after soap_init in the standalone).
extern "C" int apache_register_soap_plugins(struct soap* soap)
{
    return soap_register_plugin_arg(soap, http_get, reinterpret_cast<void*>(get_handler));
}

// Nothing else of main() to set.
extern "C" int apache_configure_soap_context(struct soap*)
{
    return SOAP_OK;
}
