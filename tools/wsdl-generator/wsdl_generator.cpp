// The WSDL generator at /wsdl/protocol, a CGI program. It answers the WSDL of one sample service:
//
//   GET /wsdl/protocol?style=doc-lit|rpc-enc[&sync=true|false][&wsse=true|false]&protocol[s]=NAME
//
// from the file NAME.wsdl that soapcpp2 wrote into the folder WSDL_DIR, with its soap:address pointing
// at this server (SERVER_ADDR, SERVER_PORT, path /corvane/soap), soapcpp2's repeated namespace
// declarations on the root element dropped, and the parameters it was given recorded in a processing
// instruction after the XML declaration. One slash before the name is dropped. A name is valid only
// when it is made of A-Z a-z 0-9 _ . - (not starting with a dot) and names a regular file in the
// folder, so no request reaches a file outside it.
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
const char* const kEndpointPath = "/corvane/soap";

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
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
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

// Points the location of every address element (soap:address, SOAP:address, ...) at endpoint.
void point_addresses_at(std::string& doc, const std::string& endpoint)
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

bool valid_port(const char* port)
{
    if (port == nullptr || *port == '\0' || strlen(port) > 5)
        return false;
    for (const char* c = port; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

bool valid_address(const char* address)
{
    if (address == nullptr || *address == '\0' || strlen(address) > 64)
        return false;
    for (const char* c = address; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F') || *c == '.' ||
              *c == ':'))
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
    if (!read_document(std::string(folder) + "/" + p.name + ".wsdl", doc))
        return text_reply(404, "unknown service");

    const char* address = getenv("SERVER_ADDR");
    const char* port = getenv("SERVER_PORT");
    if (!valid_address(address) || !valid_port(port))
        return text_reply(500, "SERVER_ADDR or SERVER_PORT is not an address");
    std::string host = strchr(address, ':') ? "[" + std::string(address) + "]" : std::string(address);
    std::string endpoint = "http://" + host + ":" + port + kEndpointPath;

    drop_repeated_root_attributes(doc);
    point_addresses_at(doc, endpoint);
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
                      "\r\nContent-Type: " + reply.contentType + "\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n";
    const char* method = getenv("REQUEST_METHOD");
    if (method == nullptr || strcmp(method, "HEAD") != 0)
        out += reply.body;
    write_all(out);
    return 0;
}
