// The message page: a fixed head, one escaped line of message and the request's headers; and the
// greeting the router shows on it.
#include "frame/MessagePage.h"

#include <cstring>

#include <apr_strings.h>
#include <http_protocol.h>

#include "text/TextFunctions.h"

const char* html_escape(apr_pool_t* pool, const char* text)
{
    if (text == nullptr)
        return "";
    size_t extra = 0;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': extra += 4; break;
        case '<':
        case '>': extra += 3; break;
        case '"': extra += 5; break;
        default: break;
        }
    }
    if (extra == 0)
        return text;
    char* out = static_cast<char*>(apr_palloc(pool, strlen(text) + extra + 1));
    char* o = out;
    for (const char* p = text; *p; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: *o++ = *p; continue;
        }
        size_t n = strlen(entity);
        memcpy(o, entity, n);
        o += n;
    }
    *o = '\0';
    return out;
}

namespace {

// Headers whose values are credentials. A page that echoed them would hand a script on the same site
// what HttpOnly keeps from it (the hole of HTTP TRACE), so they are listed by name only.
const char* const kMaskedHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie"};

}  // namespace

const char kMaskedHeaderValue[] = "********";

extern "C" int write_header_row(void* rec, const char* name, const char* value)
{
    request_rec* r = static_cast<request_rec*>(rec);
    for (const char* masked : kMaskedHeaders) {
        if (name != nullptr && vtl::equalsNoCase(name, masked)) {
            value = kMaskedHeaderValue;
            break;
        }
    }
    ap_rprintf(r, "%s: %s<br>", html_escape(r->pool, name), html_escape(r->pool, value));
    return 1;
}

void send_message_page(request_rec* r, const char* message)
{
    static const char* const kPageHead[] = {
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n",
        "<html>\n",
        " <head>\n",
        "  <title>Corvane Apache Soap Handler\n",
        "  </title>\n",
        " <link rel=\"stylesheet\" href=\"/help/docs/vtlweb.css\" type=\"text/css\">\n",
        " </head>\n",
        " <body>\n",
        "  <h1>Corvane Apache SOAP Server</h1>\n",
    };
    r->content_type = "text/html";
    for (const char* text : kPageHead)
        ap_rputs(text, r);
    ap_rprintf(r, "<p>Message: %s</p>", html_escape(r->pool, message));
    ap_rputs("  <h2>Content headers of the request</h2>\n", r);
    apr_table_do(write_header_row, r, r->headers_in, nullptr);
    ap_rputs("</body></html>\n", r);
}

void send_greeting_page(request_rec* r, vtl::NarrowString& path)
{
    vtl::NarrowString message("Hello from the ");
    message.append(path);
    message.append(" service at ");
    message.append(r->hostname);
    message.append(":");
    message.append(r->parsed_uri.port_str);
    send_message_page(r, message.c_str());
}
