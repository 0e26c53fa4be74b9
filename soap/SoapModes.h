// The gSOAP mode flags and HTTP status of a request served through the web server.
#pragma once

#include "stdsoap2.h"

namespace soapmodes {

// What the web server owns: how bytes travel (buffered, never chunked or kept alive by gSOAP, no
// sockets, no TLS of gSOAP's own). gSOAP's own compression is not among what a library may keep:
// without WITH_ZLIB in the module's stdsoap2.h (which would change struct soap) the runtime has none.
constexpr int kTransportBits =
    SOAP_IO | SOAP_IO_UDP | SOAP_IO_LENGTH | SOAP_IO_KEEPALIVE | SOAP_ENC_PLAIN | SOAP_ENC_SSL | SOAP_ENC_ZLIB;

// The module's transport (buffered, so that gSOAP counts the response and announces its
// Content-Length) with everything else the library chose kept: attachments (MTOM, DIME, MIME), how
// strings carry text, XML form (tree or id/ref graph, indentation, strictness).
constexpr int with_module_transport(int library_mode)
{
    return SOAP_IO_BUFFER | (library_mode & ~kTransportBits);
}

// The HTTP status that answers a request whose serving left gSOAP's error set: an HTTP error status
// that the service chose (401, 403, 404, ...) as it is; a SOAP fault or gSOAP's own error code 500.
constexpr int http_status_for_error(int error)
{
    return error >= 400 && error <= 599 ? error : 500;
}

// The status of an answer to a method beside POST: the status of gSOAP's status line, whatever it is
// (its handlers answer 200, 204, 404, 405, ... as a standalone gSOAP server does); without one, an
// error the serving left (below SOAP_STOP, which only says the handler has answered) as above, else
// the request's status so far.
constexpr int http_status_for_method(int announced, int error, int current)
{
    if (announced >= 200 && announced <= 599)
        return announced;
    if (error != 0 && error < SOAP_STOP)
        return http_status_for_error(error);
    return current;
}

// The status of an answer as gSOAP announces it in its status line (announced: the code of that line;
// status: gSOAP's status for the answer, its status field), for current, the request's status so far: an
// HTTP error status the service chose (400-599, 401 with its challenge) as it is; a SOAP fault and
// gSOAP's own error codes (announced 400 for a SOAP 1.2 Sender fault, 405 or 500) 500; a success
// leaves the status as it is.
constexpr int http_status_for_answer(int status, int announced, int current)
{
    if (status >= 400 && status <= 599)
        return status;
    if (announced >= 400 && announced <= 599)
        return 500;
    return current;
}

}  // namespace soapmodes
