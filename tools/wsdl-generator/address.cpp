// Checking and reading the addresses a location is made of.
#include "address.h"

#include <cstdlib>
#include <cstring>

#include "query.h"

namespace {

const size_t kMaxHost = 255;

bool is_alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A host name of letters, digits, '-' and '_' in dot-separated labels (an IPv4 address is one), or
// a bracketed IPv6 literal.
bool valid_host(const std::string& host)
{
    if (host.empty() || host.size() > kMaxHost)
        return false;
    // In a bracketed literal just the characters are checked, not how the groups are arranged; the
    // shortest accepted form has four characters, as "[::]" does.
    if (host[0] == '[') {
        if (host.size() < 4 || host.back() != ']')
            return false;
        for (size_t i = 1; i + 1 < host.size(); ++i)
            if (hex_value(host[i]) < 0 && host[i] != ':' && host[i] != '.')
                return false;
        return true;
    }
    // Counts the characters since the last dot. A dot that finds it at 0 means an empty label, so
    // ".a" and "a..b" fail, and the test after the loop refuses a trailing dot as in "a.".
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

bool is_tchar(char c)
{
    return is_alnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The host and proto parameters of the first element of a Forwarded header (RFC 7239); false when the
// element does not follow the grammar or gives a parameter twice.
bool parse_forwarded(const std::string& text, std::string& host, std::string& proto)
{
    // These flags, not the output texts, detect a repeated parameter, since a quoted value may be
    // empty. The outputs are written as parameters are met, so a later failure can leave them
    // filled; read_forwarded clears them in that case.
    bool hasHost = false, hasProto = false;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    skip_blanks();
    // Stops at the first comma outside a quoted value; the elements after it are neither used nor
    // checked against the grammar.
    while (i < text.size() && text[i] != ',') {
        size_t keyStart = i;
        while (i < text.size() && is_tchar(text[i]))
            ++i;
        if (i == keyStart || i >= text.size() || text[i] != '=')
            return false;
        // Parameter names are matched without regard to case, so "Host" and "host" count as the
        // same one and cannot both appear.
        std::string key = text.substr(keyStart, i - keyStart);
        for (char& c : key)
            c = lower(c);
        ++i;
        std::string value;
        // A host with a port has to come quoted, as in host="example:8080", because ':' is not a
        // token character.
        if (i < text.size() && text[i] == '"') {
            for (++i;; ++i) {
                if (i >= text.size())
                    return false;
                if (text[i] == '"')
                    break;
                // The increment inside the test steps over the backslash, so the next character is
                // taken literally, a quote included; a backslash at the very end fails.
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
        // Other parameters must still parse, but their values are dropped and their repeats go
        // unnoticed.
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

}  // namespace

bool valid_url_path(const std::string& path)
{
    // A leading "//" is refused because a URL reader would take what follows as an authority, not
    // as a path.
    if (path.empty() || path[0] != '/' || path.compare(0, 2, "//") == 0 || path.size() > 1024)
        return false;
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "/%41" passes with i = 1 and size 4, while
            // "/%4" fails.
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
    // At most five digits reach strtol, so the value cannot overflow; "99999" is left to the range
    // test, and leading zeros are accepted.
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    long value = strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

bool valid_authority(const std::string& authority)
{
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon inside the brackets belongs to the address. "[::1]" has its last colon at 2, before
    // the bracket at 4, so all of it is the host; in "[::1]:80" the colon at 5 starts the port.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        return valid_host(authority);
    return valid_host(authority.substr(0, colon)) && valid_port(authority.substr(colon + 1));
}

void read_forwarded(const char* header, std::string& host, std::string& proto)
{
    host.clear();
    proto.clear();
    if (header == nullptr || !parse_forwarded(header, host, proto)) {
        host.clear();
        proto.clear();
        return;
    }
    // Host and proto are judged separately, so a bad one is emptied without losing the other. An
    // absent host is empty already and stays so.
    if (!valid_authority(host))
        host.clear();
    for (char& c : proto)
        c = lower(c);
    if (proto != "http" && proto != "https")
        proto.clear();
}

bool valid_server_address(const char* address)
{
    if (address == nullptr || *address == '\0' || strlen(address) > 64)
        return false;
    for (const char* c = address; *c; ++c)
        if (hex_value(*c) < 0 && *c != '.' && *c != ':')
            return false;
    return true;
}

std::string url_path(const std::string& url)
{
    size_t slash;
    if (url.compare(0, 1, "/") == 0 && url.compare(0, 2, "//") != 0) {
        slash = 0;  // a path-only location ("service location: /orders/soap")
    } else {
        size_t scheme = url.find("://");
        if (scheme == std::string::npos)
            return std::string();
        slash = url.find('/', scheme + 3);
        if (slash == std::string::npos)
            return std::string();
    }
    // Without '?' or '#' the count becomes huge, and substr cuts it at the end of the text.
    return url.substr(slash, url.find_first_of("?#", slash) - slash);
}

bool same_path(const std::string& a, const std::string& b)
{
    // Equal sizes are also what keeps b[i] in range below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}
