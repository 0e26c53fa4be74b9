// Reading the WSDL file and editing its start tags in place: everything else of the document goes
// out as soapcpp2 wrote it.
#include "document.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address.h"

// Edits the document as plain text through byte offsets, without building a tree. next_start_tag
// finds a tag, attributes_of splits it into attributes, and next_location combines the two to find
// address elements; the exported functions then cut, replace or insert text at those offsets.
// Offsets hold only until the string changes, so an edit either works from the back or recomputes
// where to go on. Locations are unescaped before their path is taken and escaped again when
// written.
const char* const kDefaultEndpointPath = "/corvane/soap";

namespace {

// 8 * 1048576 = 8388608 bytes; a file of exactly this size is still accepted by read_document.
const off_t kMaxDocument = 8 << 20;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One start tag of the document: where its name and its attributes lie.
struct StartTag {
    // Offsets into the scanned string, good only until it is edited. For <a b="1"> at offset 0,
    // open is 0, nameEnd is 2 and close is 8.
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
            // The '>' of the comment's end: the loop searches on from at + 1, so tags inside the
            // comment are never seen.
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
        // A '>' may stand unescaped inside a quoted value, so only one outside quotes ends the
        // tag. The quote that opened a value must close it: an apostrophe within double quotes
        // changes nothing.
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
    // For <a b="1"> these are 2, 8, 6 and 7: end lies past the closing quote, valueEnd on it. As
    // start takes in the white space before the name, erasing from start to end leaves no gap
    // behind.
    size_t start, end, valueStart, valueEnd;
    std::string name;
};

// Stops at the first piece that is not a name with a quoted value and returns what was collected
// up to there.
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
        // An empty name means the end of the list: trailing white space or the '/' of an
        // empty-element tag.
        if (i == name_start)
            break;
        std::string name = doc.substr(name_start, i - name_start);
        while (i < tag.close && (is_space(doc[i]) || doc[i] == '='))
            ++i;
        if (i >= tag.close || (doc[i] != '"' && doc[i] != '\''))
            break;
        // The value runs to the next quote of the kind that opened it; a match beyond the tag's
        // '>' does not belong to this tag.
        size_t value_end = doc.find(doc[i], i + 1);
        if (value_end == std::string::npos || value_end > tag.close)
            break;
        out.push_back({start, value_end + 1, i + 1, value_end, name});
        i = value_end + 1;
    }
    return out;
}

// Text for an attribute value: the five characters XML gives meaning escaped.
std::string xml_escaped(const std::string& text)
{
    // Both kinds of quote are escaped because point_addresses_at writes between the quotes already
    // in the document, whichever they are.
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
    // One pass that does not look at its own output again: "&amp;lt;" gives "&lt;", not "<". An
    // '&' that starts none of the five entities is copied as it is.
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

// The location attribute of the address element (soap:address, SOAP:address, ...) at or after from;
// false when there is none.
bool next_location(const std::string& doc, size_t from, StartTag& tag, Attribute& location)
{
    while (next_start_tag(doc, from, tag)) {
        size_t colon = tag.name.rfind(':');
        std::string local = colon == std::string::npos ? tag.name : tag.name.substr(colon + 1);
        // Moves on before the tests, so an address element without a location is passed over
        // instead of being found again.
        from = tag.close + 1;
        if (local != "address")
            continue;
        for (const Attribute& a : attributes_of(doc, tag)) {
            if (a.name == "location") {
                location = a;
                return true;
            }
        }
    }
    return false;
}

// The path of a location value, else the default.
std::string location_path(const std::string& doc, const Attribute& location)
{
    // Unescaped first, since the caller escapes the path again: an "&amp;" left in place would
    // come out as "&amp;amp;".
    std::string path =
        url_path(xml_unescaped(doc.substr(location.valueStart, location.valueEnd - location.valueStart)));
    return valid_url_path(path) ? path : kDefaultEndpointPath;
}

}  // namespace

bool read_document(const std::string& path, std::string& out)
{
    // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    // Checked on the open descriptor, so the file examined is the one that is read, and before the
    // resize, so the size limit also bounds the memory taken.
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
    // A file that shrank after fstat ends the loop early; this cuts off the part that was not
    // filled.
    out.resize(done);
    return true;
}

void drop_repeated_root_attributes(std::string& doc)
{
    StartTag root;
    if (!next_start_tag(doc, 0, root))
        return;
    std::vector<Attribute> attributes = attributes_of(doc, root);
    // From the last attribute to the first: an erasure shifts only the text behind it, so the
    // offsets still to be used stay right. Of equal names the first stays, whatever the values: of
    // a, b, a the third goes.
    for (size_t k = attributes.size(); k-- > 0;) {
        bool repeated = false;
        for (size_t e = 0; e < k && !repeated; ++e)
            repeated = attributes[e].name == attributes[k].name;
        if (repeated)
            doc.erase(attributes[k].start, attributes[k].end - attributes[k].start);
    }
}

std::string defined_path(const std::string& doc)
{
    StartTag tag;
    Attribute location;
    return next_location(doc, 0, tag, location) ? location_path(doc, location) : kDefaultEndpointPath;
}

void point_addresses_at(std::string& doc, const std::string& origin, const std::string& configuredPath)
{
    StartTag tag;
    Attribute a;
    size_t from = 0;
    while (next_location(doc, from, tag, a)) {
        // Chosen for each address in turn, so without a configured path several locations may keep
        // different paths.
        std::string path = configuredPath.empty() ? location_path(doc, a) : configuredPath;
        std::string endpoint = xml_escaped(origin + path);
        doc.replace(a.valueStart, a.valueEnd - a.valueStart, endpoint);
        // tag.close was measured before the replacement, so the change in length is added. With
        // close at 40, an old value of 10 characters and an endpoint of 25, the search goes on at
        // 40 + 1 + 25 - 10 = 56. Adding before subtracting keeps the unsigned sum from wrapping
        // when the new value is shorter.
        from = tag.close + 1 + endpoint.size() - (a.valueEnd - a.valueStart);
    }
}

void record_parameters(std::string& doc, const Parameters& p)
{
    // A sync or wsse that was not given is written as an empty value, which keeps it apart from an
    // explicit false.
    std::string pi = "<?corvane-wsdl service=\"" + p.name + "\" style=\"" + p.style + "\" sync=\"" +
                     (p.hasSync ? p.sync : "") + "\" wsse=\"" + (p.hasWsse ? p.wsse : "") + "\" parameter=\"" +
                     p.nameKey + "\"?>\n";
    size_t at = 0;
    // XML allows nothing before its declaration, so the instruction goes behind it, past a line
    // end of LF or CR LF. When no LF follows, one is put before the instruction to start it on its
    // own line.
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
