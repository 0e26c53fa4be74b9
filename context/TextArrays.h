// gSOAP's fixed text arrays in struct soap, in the order they lie there. gSOAP reads each as a string,
// and only what it has itself written into it in the same request, so a block that is used again keeps
// what an earlier request left past their first byte. Kept apart from the layout, with no includes, so
// that a library built with the kit (the context-block fixture) can name the same arrays.
#ifndef APACHE2GSOAP_CONTEXT_TEXTARRAYS_H
#define APACHE2GSOAP_CONTEXT_TEXTARRAYS_H

#define GSOAP_FIXED_TEXT_ARRAYS(X) \
    X(session_host)                \
    X(msgbuf)                      \
    X(tmpbuf) X(tag) X(id) X(href) X(type) X(arrayType) X(arraySize) X(arrayOffset) X(endpoint) X(path) X(host)

// The offset and size of each array, for code that sees struct soap.
#define GSOAP_TEXT_ARRAY_SPAN(name) {offsetof(struct soap, name), sizeof(soap::name)},

#endif
