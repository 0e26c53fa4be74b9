// The first element of a SOAP Body, read from the bytes of the request. Markup that cannot hold it is
// passed over whole: the XML declaration and processing instructions, comments, CDATA sections,
// declarations, attribute values in either quote. Before the Envelope, text and tags that are not an
// Envelope start tag are passed over too (the part headers of a MIME message, a Content-ID in angle
// brackets); the name's characters are those of an XML name in ASCII, so that it is one word in a log line.
#include "status/OperationScan.h"

#include <cstring>

namespace {

bool name_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

const char* local_part(const OperationScan* scan)
{
    return scan->name + scan->colon;
}

// A whole start or end tag has been read: the Envelope and the Body are entered, every other element
// is counted by its depth, and the Body's first child is the operation.
void end_of_tag(OperationScan* scan)
{
    scan->state = OperationScan::Text;
    const char* local = local_part(scan);
    const bool named = !scan->name_too_long && *local != '\0';
    if (scan->depth == 0) {
        if (named && !scan->closing && !scan->self_closing && strcmp(local, "Envelope") == 0)
            scan->depth = 1;
        return;
    }
    if (scan->closing) {
        // The Body or the Envelope ends before an operation: there is none.
        if (--scan->depth == 0 || (scan->in_body && scan->depth < 2))
            scan->state = OperationScan::Done;
        return;
    }
    if (scan->in_body && scan->depth == 2) {
        if (named) {
            memmove(scan->name, local, strlen(local) + 1);
            scan->found = true;
        }
        scan->state = OperationScan::Done;
        return;
    }
    if (scan->depth == 1 && named && strcmp(local, "Body") == 0) {
        if (scan->self_closing) {
            scan->state = OperationScan::Done;
            return;
        }
        scan->in_body = true;
    }
    if (!scan->self_closing)
        ++scan->depth;
}

void start_skip(OperationScan* scan, const char* end)
{
    scan->state = OperationScan::Skip;
    scan->skip_end = end;
    scan->skip_matched = 0;
}

}  // namespace

void scan_operation(OperationScan* scan, const char* data, size_t length)
{
    for (size_t i = 0; i < length && scan->state != OperationScan::Done; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (scan->state) {
        case OperationScan::Text:
            if (c != '<') {
                // Text and blanks between tags: straight to the next tag.
                const void* next = memchr(data + i, '<', length - i);
                if (next == nullptr)
                    return;
                i = static_cast<size_t>(static_cast<const char*>(next) - data) - 1;
                break;
            }
            {
                scan->state = OperationScan::Open;
                scan->closing = false;
                scan->self_closing = false;
                scan->name_length = 0;
                scan->name_too_long = false;
                scan->colon = 0;
            }
            break;
        case OperationScan::Open:
            if (c == '?')
                start_skip(scan, "?>");
            else if (c == '!')
                start_skip(scan, ">");  // refined below for comments and CDATA
            else if (c == '/' && !scan->closing && scan->name_length == 0)
                scan->closing = true;
            else if (name_char(c)) {
                scan->state = OperationScan::Name;
                --i;  // read again as the name's first character
            } else
                scan->state = OperationScan::Text;  // no tag ("a < b" in text before the Envelope)
            break;
        case OperationScan::Name:
            if (name_char(c)) {
                if (scan->name_length + 1 < sizeof scan->name) {
                    if (c == ':')
                        scan->colon = scan->name_length + 1;
                    scan->name[scan->name_length++] = static_cast<char>(c);
                    scan->name[scan->name_length] = '\0';
                } else {
                    scan->name_too_long = true;
                }
                break;
            }
            // A name ends at a blank, "/" or ">"; any other byte (one outside ASCII) makes it no name here.
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>')
                scan->name_too_long = true;
            scan->state = OperationScan::Tag;
            [[fallthrough]];
        case OperationScan::Tag:
            if (c == '"' || c == '\'') {
                scan->state = OperationScan::Quoted;
                scan->quote = c;
            } else if (c == '/') {
                scan->self_closing = true;
            } else if (c == '>') {
                end_of_tag(scan);
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                scan->self_closing = false;
            }
            break;
        case OperationScan::Quoted: {
            // An attribute value (namespace URIs are most of an envelope's tags): to its closing quote.
            const void* end = memchr(data + i, scan->quote, length - i);
            if (end == nullptr)
                return;
            i = static_cast<size_t>(static_cast<const char*>(end) - data);
            scan->state = OperationScan::Tag;
            break;
        }
        case OperationScan::Skip:
            // "<!--" and "<![CDATA[" end at their own terminators, other declarations at ">".
            if (scan->skip_end[0] == '>' && scan->skip_matched == 0 && c == '-')
                scan->skip_end = "-->";
            else if (scan->skip_end[0] == '>' && scan->skip_matched == 0 && c == '[')
                scan->skip_end = "]]>";
            if (c == static_cast<unsigned char>(scan->skip_end[scan->skip_matched])) {
                if (scan->skip_end[++scan->skip_matched] == '\0')
                    scan->state = OperationScan::Text;
            } else {
                scan->skip_matched = c == static_cast<unsigned char>(scan->skip_end[0]) ? 1 : 0;
                if (scan->skip_matched == 1 && scan->skip_end[1] == '\0')
                    scan->state = OperationScan::Text;
            }
            break;
        case OperationScan::Done: break;
        }
    }
}

bool fault_code_of(const char* answer, size_t length, char* code, size_t size)
{
    const char* end = answer + length;
    auto find = [end](const char* from, const char* text) -> const char* {
        const size_t n = strlen(text);
        for (const char* p = from; p + n <= end; ++p) {
            if (memcmp(p, text, n) == 0)
                return p + n;
        }
        return nullptr;
    };
    const char* value = find(answer, "faultcode>");  // SOAP 1.1: <faultcode>SOAP-ENV:Client</faultcode>
    if (value == nullptr) {
        // SOAP 1.2: <SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>
        const char* code_element = find(answer, ":Code>");
        value = code_element != nullptr ? find(code_element, "Value>") : nullptr;
    }
    if (value == nullptr || size == 0)
        return false;
    while (value < end && (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n'))
        ++value;
    size_t n = 0;
    while (value + n < end && name_char(static_cast<unsigned char>(value[n])) && n + 1 < size)
        ++n;
    if (n == 0 || value + n >= end || value[n] != '<')
        return false;
    memcpy(code, value, n);
    code[n] = '\0';
    return true;
}
