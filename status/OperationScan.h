// The SOAP operation of a request, for httpd's logs and the per-operation rows: the local name of the
// first element in the Envelope's Body, found in the body bytes as they pass to gSOAP (a few states over
// the bytes up to that element, nothing after it), and the fault code of a fault answer.
#pragma once

#include <cstddef>

struct OperationScan {
    enum State : unsigned char { Text, Open, Name, Tag, Quoted, Skip, Done };
    State state = Text;
    unsigned char quote = 0;
    bool closing = false;            // the tag being read is an end tag
    bool self_closing = false;       // the tag being read ends with "/>"
    int depth = 0;                   // the elements open from the Envelope on (0: before it)
    bool in_body = false;            // the Body is open (then at depth 2)
    const char* skip_end = nullptr;  // the text that ends a comment, CDATA section, PI or declaration
    size_t skip_matched = 0;
    size_t name_length = 0;
    bool name_too_long = false;  // longer than name holds, or with a byte no ASCII name has
    char name[64] = {};          // the element's qualified name while it is read; then the operation
    size_t colon = 0;            // where the local part of name starts
    bool found = false;
};

// Feeds the next bytes of the request body; stops looking once the operation is found or the bytes are
// no SOAP envelope.
void scan_operation(OperationScan* scan, const char* data, size_t length);

// The operation found, or null.
inline const char* scanned_operation(const OperationScan* scan)
{
    return scan->found ? scan->name : nullptr;
}

// The text of the faultcode element of a SOAP 1.1 fault, or of the Code's Value of a SOAP 1.2 fault,
// in the first bytes of an answer (at most size - 1 characters, into code); false when there is none.
bool fault_code_of(const char* answer, size_t length, char* code, size_t size);
