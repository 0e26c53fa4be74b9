// SOAPMethods: the names of the methods, as HTTP spells them (methods are case-sensitive).
#include "config/SoapMethods.h"

#include <cstring>

#include <apr_strings.h>

#include "config/ModuleConfig.h"

namespace {

// Translates HTTP methods into SoapMethod bits from two sides: the directive handler looks its
// words up in this table to build a section's mask, and soap_method_of gives a request's single
// bit.
struct NamedMethod {
    const char* name;
    unsigned method;
};

const NamedMethod kMethods[] = {
    {"POST", kSoapMethodPost},   {"GET", kSoapMethodGet},       {"PUT", kSoapMethodPut},
    {"PATCH", kSoapMethodPatch}, {"DELETE", kSoapMethodDelete}, {"OPTIONS", kSoapMethodOptions},
    {"HEAD", kSoapMethodHead},
};

}  // namespace

unsigned soap_method_of(const request_rec* r)
{
    // httpd numbers HEAD as M_GET, so this test must precede the switch, or HEAD would count as
    // GET.
    if (r->header_only)
        return kSoapMethodHead;
    switch (r->method_number) {
    case M_POST: return kSoapMethodPost;
    case M_GET: return kSoapMethodGet;
    case M_PUT: return kSoapMethodPut;
    case M_PATCH: return kSoapMethodPatch;
    case M_DELETE: return kSoapMethodDelete;
    case M_OPTIONS: return kSoapMethodOptions;
    default: return 0;
    }
}

extern "C" const char* set_soap_methods(cmd_parms* cmd, void* config, int argc, char* const argv[])
{
    if (argc == 0)
        return "SOAPMethods names at least one method: POST GET PUT PATCH DELETE OPTIONS HEAD";
    unsigned methods = 0;
    for (int i = 0; i < argc; ++i) {
        unsigned found = 0;
        for (const NamedMethod& m : kMethods) {
            if (strcmp(argv[i], m.name) == 0)
                found = m.method;
        }
        if (found == 0)
            return apr_psprintf(cmd->pool,
                                "SOAPMethods: \"%s\" is none of POST GET PUT PATCH DELETE OPTIONS HEAD (in capitals, "
                                "as HTTP spells them)",
                                argv[i]);
        // POST GET gives 1 | 2 = 3; a repeated name changes nothing.
        methods |= found;
    }
    // Reached only with every word matched, so the mask is never kSoapMethodsUnset, and a rejected
    // directive stores nothing. Assignment replaces an earlier mask in this config.
    static_cast<ModuleConfig*>(config)->methods = methods;
    return nullptr;
}
