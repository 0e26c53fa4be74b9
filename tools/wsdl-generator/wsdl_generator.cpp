// The WSDL generator at /wsdl/protocol, a CGI program. It answers the WSDL of one service:
//
//   GET /wsdl/protocol?style=doc-lit|rpc-enc[&sync=true|false][&wsse=true|false]&protocol[s]=NAME
//   GET /wsdl/protocol?style=doc-lit|rpc-enc[&sync=true|false][&wsse=true|false]&path=/PATH
//
// from the file NAME.wsdl in the first folder of WSDL_DIR (a list of folders separated by ':') that
// holds one, as soapcpp2 wrote it, with soapcpp2's repeated namespace declarations on the root element
// dropped and the parameters it was given recorded in a processing instruction after the XML
// declaration. One slash before the name is dropped. A name is valid only when it is made of
// A-Z a-z 0-9 _ . - (not starting with a dot) and names a regular file in a folder of the list, so no
// request reaches a file outside them. With path= the service is the one served at /PATH (see
// catalog.h): the module asks so for GET <endpoint>?wsdl.
//
// Every soap:address location becomes scheme://host[:port] followed by the path at which this server
// serves the service:
// - scheme and host[:port] from the first element of the request's Forwarded header (RFC 7239:
//   proto= and host=), which the module sends with the address the client reached; a value that is
//   not a valid scheme or host[:port] is not used, and the request's own address (HTTPS, SERVER_ADDR,
//   SERVER_PORT) takes its place;
// - the path from WSDL_SERVICE_PATHS ("Name=/path" items separated by blanks) when it names the
//   service, else the path of the location that the service definition gave soapcpp2 (an absolute
//   URL's path, or the location itself when it is a path), else /corvane/soap.
// The location is written escaped for XML.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "address.h"
#include "catalog.h"
#include "document.h"
#include "query.h"

namespace {

struct Reply {
    int status;
    std::string contentType;
    std::string body;
};

Reply text_reply(int status, const std::string& text)
{
    return {status, "text/plain; charset=utf-8", text + "\n"};
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
    }
}

Reply answer()
{
    const char* method = getenv("REQUEST_METHOD");
    if (method != nullptr && strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
        return text_reply(405, "only GET is answered");
    const char* folder = getenv("WSDL_DIR");
    if (folder == nullptr || *folder == '\0')
        return text_reply(500, "WSDL_DIR is not set");

    Parameters p;
    if (const char* error = parse_query(getenv("QUERY_STRING"), p))
        return text_reply(400, error);
    // The protocol URLs (/corvane/protocol/NAME) hand the name over with the slash before it.
    if (!p.name.empty() && p.name[0] == '/')
        p.name.erase(0, 1);
    std::string doc;
    if (p.hasPath) {
        bool found = false;
        if (const char* error = find_service_at(folder, getenv("WSDL_SERVICE_PATHS"), p.path, p.name, doc, found))
            return text_reply(500, error);
        if (!found)
            return text_reply(404, "no service at this path");
        p.nameKey = "path";
    } else if (!valid_name(p.name) || !find_document(folder, p.name, doc)) {
        return text_reply(404, "unknown service");
    }

    std::string path;
    bool mapped = false;
    if (const char* error = configured_path(getenv("WSDL_SERVICE_PATHS"), p.name, path, mapped))
        return text_reply(500, error);

    std::string host, scheme;
    read_forwarded(getenv("HTTP_FORWARDED"), host, scheme);
    if (scheme.empty()) {
        const char* https = getenv("HTTPS");
        scheme = https != nullptr && strcmp(https, "on") == 0 ? "https" : "http";
    }
    if (host.empty()) {
        const char* address = getenv("SERVER_ADDR");
        const char* port = getenv("SERVER_PORT");
        if (!valid_server_address(address) || port == nullptr || !valid_port(port))
            return text_reply(500, "SERVER_ADDR or SERVER_PORT is not an address");
        host = (strchr(address, ':') ? "[" + std::string(address) + "]" : std::string(address)) + ":" + port;
    }

    drop_repeated_root_attributes(doc);
    point_addresses_at(doc, scheme + "://" + host, mapped ? path : std::string());
    record_parameters(doc, p);
    return {200, "text/xml; charset=utf-8", doc};
}

void write_all(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main()
{
    Reply reply = answer();
    std::string out = "Status: " + std::to_string(reply.status) + " " + reason_phrase(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    const char* method = getenv("REQUEST_METHOD");
    if (method == nullptr || strcmp(method, "HEAD") != 0)
        out += reply.body;
    write_all(out);
    // The answer is whole once its last byte is written. httpd reads the script's output until it
    // ends and, when the request is done, signals the script and waits up to 3 s for it to be gone
    // before it logs and kills it: the output is closed here, so that httpd has its end with the last
    // byte rather than after the process's exit work (some 0.1 ms, 1.6 ms under ThreadSanitizer), and
    // the process ends at once, without the C++ and sanitizer runtimes' exit work.
    close(STDOUT_FILENO);
    _exit(0);
}
