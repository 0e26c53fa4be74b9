// The WSDL generator at /wsdl/protocol, a CGI program. It answers the WSDL of one service:
//
//   GET /wsdl/protocol?style=doc-lit|rpc-enc[&sync=true|false][&wsse=true|false]&protocol[s]=NAME
//
// from the file NAME.wsdl in the first folder of WSDL_DIR (a list of folders separated by ':') that
// holds one, as soapcpp2 wrote it, with soapcpp2's repeated namespace declarations on the root element
// dropped and the parameters it was given recorded in a processing instruction after the XML
// declaration. One slash before the name is dropped. A name is valid only when it is made of
// A-Z a-z 0-9 _ . - (not starting with a dot) and names a regular file in a folder of the list, so no
// request reaches a file outside them.
//
// Every soap:address location becomes scheme://host[:port] followed by the path at which this server
// serves the service:
// - scheme and host[:port] from the first element of the request's Forwarded header (RFC 7239:
//   proto= and host=), which the module sends with the address the client reached; a value that is
//   not a valid scheme or host[:port] is not used, and the request's own address (HTTPS, SERVER_ADDR,
//   SERVER_PORT) takes its place;
// - the path from WSDL_SERVICE_PATHS ("Name=/path" items separated by blanks) when it names the
//   service, else the path of the location that the service definition gave soapcpp2, else
//   /corvane/soap.
// The location is written escaped for XML.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kMaxName = 128;
const off_t kMaxDocument = 8 << 20;
const char* const kDefaultEndpointPath = "/corvane/soap";
const size_t kMaxHost = 255;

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

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded; a '%' without two hex digits stays as it is; '+' is itself.
std::string url_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct Parameters {
    std::string style, sync, wsse, name, nameKey;
    bool hasStyle = false, hasSync = false, hasWsse = false, hasName = false;
};

// Reads the query; an error text when it is not one the generator answers.
const char* parse_query(const char* query, Parameters& p)
{
    std::string text = query != nullptr ? query : "";
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string key = url_decode(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : url_decode(pair.substr(eq + 1));
        std::string* slot = nullptr;
        bool* seen = nullptr;
        if (key == "style") {
            slot = &p.style;
            seen = &p.hasStyle;
        } else if (key == "sync") {
            slot = &p.sync;
            seen = &p.hasSync;
        } else if (key == "wsse") {
            slot = &p.wsse;
            seen = &p.hasWsse;
        } else if (key == "protocol" || key == "protocols") {
            slot = &p.name;
            seen = &p.hasName;
            p.nameKey = key;
        } else {
            continue;  // parameters of other generator versions
        }
        if (*seen)
            return "a parameter is given twice";
        *slot = value;
        *seen = true;
    }
    if (!p.hasStyle || (p.style != "doc-lit" && p.style != "rpc-enc"))
        return "style must be doc-lit or rpc-enc";
    if (p.hasSync && p.sync != "true" && p.sync != "false")
        return "sync must be true or false";
    if (p.hasWsse && p.wsse != "true" && p.wsse != "false")
        return "wsse must be true or false";
    if (!p.hasName)
        return "no protocol or protocols parameter";
    return nullptr;
}

bool valid_name(const std::string& name)
{
    if (name.empty() || name.size() > kMaxName || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The file's contents; false when it is not a readable regular file of acceptable size.
bool read_document(const std::string& path, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDocument) {
        close(fd);
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, &out[done], out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(done);
    return true;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One start tag of the document: where its name and its attributes lie.
struct StartTag {
    size_t open;       // the '<'
    size_t nameEnd;    // just past the element name
    size_t close;      // the '>'
    std::string name;  // with its prefix
};

// The next start tag at or after from (comments, declarations, end tags and instructions skipped).
bool next_start_tag(const std::string& doc, size_t from, StartTag& tag)
{
    for (size_t at = doc.find('<', from); at != std::string::npos; at = doc.find('<', at + 1)) {
        if (at + 1 >= doc.size())
            return false;
        char c = doc[at + 1];
        if (c == '!' && doc.compare(at, 4, "<!--") == 0) {
            size_t end = doc.find("-->", at + 4);
            if (end == std::string::npos)
                return false;
            at = end + 2;
            continue;
        }
        if (c == '?' || c == '!' || c == '/')
            continue;
        size_t i = at + 1;
        while (i < doc.size() && !is_space(doc[i]) && doc[i] != '>' && doc[i] != '/')
            ++i;
        // The '>' that ends the tag, outside quoted attribute values.
        char quote = 0;
        size_t j = i;
        for (; j < doc.size(); ++j) {
            if (quote != 0) {
                if (doc[j] == quote)
                    quote = 0;
            } else if (doc[j] == '"' || doc[j] == '\'') {
                quote = doc[j];
            } else if (doc[j] == '>') {
                break;
            }
        }
        if (j >= doc.size())
            return false;
        tag = {at, i, j, doc.substr(at + 1, i - at - 1)};
        return true;
    }
    return false;
}

// The attributes of a start tag as (start of the white space before it, end, name, value start, value end).
struct Attribute {
    size_t start, end, valueStart, valueEnd;
    std::string name;
};

std::vector<Attribute> attributes_of(const std::string& doc, const StartTag& tag)
{
    std::vector<Attribute> out;
    size_t i = tag.nameEnd;
    while (i < tag.close) {
        size_t start = i;
        while (i < tag.close && is_space(doc[i]))
            ++i;
        size_t name_start = i;
        while (i < tag.close && doc[i] != '=' && !is_space(doc[i]) && doc[i] != '/')
            ++i;
        if (i == name_start)
            break;
        std::string name = doc.substr(name_start, i - name_start);
        while (i < tag.close && (is_space(doc[i]) || doc[i] == '='))
            ++i;
        if (i >= tag.close || (doc[i] != '"' && doc[i] != '\''))
            break;
        size_t value_end = doc.find(doc[i], i + 1);
        if (value_end == std::string::npos || value_end > tag.close)
            break;
        out.push_back({start, value_end + 1, i + 1, value_end, name});
        i = value_end + 1;
    }
    return out;
}

// Drops the repeated attributes of the root element's start tag (soapcpp2 declares xmlns:tns twice
// there, which strict XML parsers reject).
void drop_repeated_root_attributes(std::string& doc)
{
    StartTag root;
    if (!next_start_tag(doc, 0, root))
        return;
    std::vector<Attribute> attributes = attributes_of(doc, root);
    for (size_t k = attributes.size(); k-- > 0;) {
        bool repeated = false;
        for (size_t e = 0; e < k && !repeated; ++e)
            repeated = attributes[e].name == attributes[k].name;
        if (repeated)
            doc.erase(attributes[k].start, attributes[k].end - attributes[k].start);
    }
}

// Text for an attribute value: the five characters XML gives meaning escaped.
std::string xml_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// An attribute value as text (the predefined entities only; soapcpp2 writes no others).
std::string xml_unescaped(const std::string& text)
{
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& e : kEntities) {
            size_t n = strlen(e.entity);
            if (text.compare(i, n, e.entity) == 0) {
                out.push_back(e.c);
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

bool is_alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An absolute URL path of RFC 3986 characters (no query, no fragment, no authority).
bool valid_url_path(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.compare(0, 2, "//") == 0 || path.size() > 1024)
        return false;
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size() || hex_value(path[i + 1]) < 0 || hex_value(path[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!is_alnum(c) && !strchr("-._~!$&'()*+,;=:@/", c)) {
            return false;
        }
    }
    return true;
}

bool valid_port(const std::string& port)
{
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    long value = strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// A host name of letters, digits, '-' and '_' in dot-separated labels (an IPv4 address is one), or
// a bracketed IPv6 literal.
bool valid_host(const std::string& host)
{
    if (host.empty() || host.size() > kMaxHost)
        return false;
    if (host[0] == '[') {
        if (host.size() < 4 || host.back() != ']')
            return false;
        for (size_t i = 1; i + 1 < host.size(); ++i)
            if (hex_value(host[i]) < 0 && host[i] != ':' && host[i] != '.')
                return false;
        return true;
    }
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (is_alnum(c) || c == '-' || c == '_') {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

// host or host:port, as a URL's authority carries it (no user information).
bool valid_authority(const std::string& authority)
{
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return valid_host(authority);
    return valid_host(authority.substr(0, colon)) && valid_port(authority.substr(colon + 1));
}

bool is_tchar(char c)
{
    return is_alnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The host and proto parameters of the first element of a Forwarded header (RFC 7239); false when the
// element does not follow the grammar or gives a parameter twice.
bool parse_forwarded(const std::string& text, std::string& host, std::string& proto)
{
    bool hasHost = false, hasProto = false;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    skip_blanks();
    while (i < text.size() && text[i] != ',') {
        size_t keyStart = i;
        while (i < text.size() && is_tchar(text[i]))
            ++i;
        if (i == keyStart || i >= text.size() || text[i] != '=')
            return false;
        std::string key = text.substr(keyStart, i - keyStart);
        for (char& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            for (++i;; ++i) {
                if (i >= text.size())
                    return false;
                if (text[i] == '"')
                    break;
                if (text[i] == '\\' && ++i >= text.size())
                    return false;
                value.push_back(text[i]);
            }
            ++i;
        } else {
            size_t valueStart = i;
            while (i < text.size() && is_tchar(text[i]))
                ++i;
            if (i == valueStart)
                return false;
            value = text.substr(valueStart, i - valueStart);
        }
        if (key == "host") {
            if (hasHost)
                return false;
            hasHost = true;
            host = value;
        } else if (key == "proto") {
            if (hasProto)
                return false;
            hasProto = true;
            proto = value;
        }
        skip_blanks();
        if (i < text.size() && text[i] == ';') {
            ++i;
            skip_blanks();
        } else if (i < text.size() && text[i] != ',') {
            return false;
        }
    }
    return true;
}

// The values that parse_forwarded found, each kept only when it is valid.
void read_forwarded(const char* header, std::string& host, std::string& proto)
{
    host.clear();
    proto.clear();
    if (header == nullptr || !parse_forwarded(header, host, proto)) {
        host.clear();
        proto.clear();
        return;
    }
    if (!valid_authority(host))
        host.clear();
    for (char& c : proto)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (proto != "http" && proto != "https")
        proto.clear();
}

// The path of an absolute URL (empty when it has none).
std::string url_path(const std::string& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::string();
    size_t slash = url.find('/', scheme + 3);
    if (slash == std::string::npos)
        return std::string();
    return url.substr(slash, url.find_first_of("?#", slash) - slash);
}

// The path WSDL_SERVICE_PATHS gives the service: found is false when it names no path for it, and
// an error text when the setting holds an item that is not Name=/path.
const char* configured_path(const char* setting, const std::string& service, std::string& path, bool& found)
{
    found = false;
    std::string text = setting != nullptr ? setting : "";
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == ','))
            ++i;
        size_t end = text.find_first_of(" \t\n,", i);
        if (end == std::string::npos)
            end = text.size();
        if (end == i)
            break;
        std::string item = text.substr(i, end - i);
        i = end;
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || !valid_url_path(item.substr(eq + 1)))
            return "WSDL_SERVICE_PATHS holds an item that is not Name=/path";
        if (!found && item.compare(0, eq, service) == 0 && eq == service.size()) {
            path = item.substr(eq + 1);
            found = true;
        }
    }
    return nullptr;
}

// Points the location of every address element (soap:address, SOAP:address, ...) at origin and the
// service's path: the configured one, else the one the location had, else the default.
void point_addresses_at(std::string& doc, const std::string& origin, const std::string& configuredPath)
{
    StartTag tag;
    size_t from = 0;
    while (next_start_tag(doc, from, tag)) {
        size_t colon = tag.name.rfind(':');
        std::string local = colon == std::string::npos ? tag.name : tag.name.substr(colon + 1);
        from = tag.close + 1;
        if (local != "address")
            continue;
        for (const Attribute& a : attributes_of(doc, tag)) {
            if (a.name != "location")
                continue;
            std::string path = configuredPath;
            if (path.empty()) {
                path = url_path(xml_unescaped(doc.substr(a.valueStart, a.valueEnd - a.valueStart)));
                if (!valid_url_path(path))
                    path = kDefaultEndpointPath;
            }
            std::string endpoint = xml_escaped(origin + path);
            doc.replace(a.valueStart, a.valueEnd - a.valueStart, endpoint);
            from = tag.close + 1 + endpoint.size() - (a.valueEnd - a.valueStart);
            break;
        }
    }
}

// Records what the generator was asked, right after the XML declaration (or at the start).
void record_parameters(std::string& doc, const Parameters& p)
{
    std::string pi = "<?corvane-wsdl service=\"" + p.name + "\" style=\"" + p.style + "\" sync=\"" +
                     (p.hasSync ? p.sync : "") + "\" wsse=\"" + (p.hasWsse ? p.wsse : "") + "\" parameter=\"" +
                     p.nameKey + "\"?>\n";
    size_t at = 0;
    if (doc.compare(0, 5, "<?xml") == 0) {
        size_t end = doc.find("?>");
        if (end != std::string::npos) {
            at = end + 2;
            if (at < doc.size() && doc[at] == '\r')
                ++at;
            if (at < doc.size() && doc[at] == '\n')
                ++at;
            else
                pi.insert(0, "\n");
        }
    }
    doc.insert(at, pi);
}

// The address the request itself reached, for when no valid Forwarded value names another one.
bool valid_server_address(const char* address)
{
    if (address == nullptr || *address == '\0' || strlen(address) > 64)
        return false;
    for (const char* c = address; *c; ++c)
        if (hex_value(*c) < 0 && *c != '.' && *c != ':')
            return false;
    return true;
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
    if (!valid_name(p.name))
        return text_reply(404, "unknown service");
    std::string doc;
    bool found = false;
    std::string folders = folder;
    for (size_t start = 0; !found && start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        if (end > start)
            found = read_document(folders.substr(start, end - start) + "/" + p.name + ".wsdl", doc);
        start = end + 1;
    }
    if (!found)
        return text_reply(404, "unknown service");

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
    return 0;
}
