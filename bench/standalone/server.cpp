// The Calculator as a standalone gSOAP server: one thread per connection, keep-alive without a request
// limit, and the request's memory freed after each request, as gSOAP's own multi-threaded servers do.
//   calculator-standalone PORT   (listens on 127.0.0.1; prints "ready PORT" once it accepts)
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "soapH.h"
#include "Calculator.nsmap"

namespace {

// Called by soap_serve after each request on a kept-alive connection.
int free_request(struct soap* soap)
{
    soap_destroy(soap);
    soap_end(soap);
    return SOAP_OK;
}

void* serve_connection(void* arg)
{
    struct soap* soap = static_cast<struct soap*>(arg);
    pthread_detach(pthread_self());
    soap->fserveloop = free_request;
    soap_serve(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct soap master;
    // The modes the service library runs with behind the module: buffered, char* strings holding UTF-8.
    soap_init2(&master, SOAP_IO_KEEPALIVE | SOAP_IO_BUFFER | SOAP_C_UTFSTRING,
               SOAP_IO_KEEPALIVE | SOAP_IO_BUFFER | SOAP_C_UTFSTRING);
    master.max_keep_alive = 0;  // no request limit on a connection
    master.bind_flags = SO_REUSEADDR;
    master.accept_timeout = 0;
    master.recv_timeout = 60;
    master.send_timeout = 60;
    if (!soap_valid_socket(soap_bind(&master, "127.0.0.1", atoi(argv[1]), 1024))) {
        soap_print_fault(&master, stderr);
        return 1;
    }
    printf("ready %s\n", argv[1]);
    fflush(stdout);
    for (;;) {
        if (!soap_valid_socket(soap_accept(&master))) {
            soap_print_fault(&master, stderr);
            continue;
        }
        struct soap* copy = soap_copy(&master);
        if (copy == nullptr) {
            soap_force_closesock(&master);
            continue;
        }
        pthread_t thread;
        if (pthread_create(&thread, nullptr, serve_connection, copy) != 0) {
            soap_force_closesock(copy);
            soap_free(copy);
        }
    }
}

// The operations are the service library's own (services/calculator/operations.cpp); inspect reports
// the fields the module fills, here as gSOAP's own server sets them.
int tns__inspect(struct soap* soap, std::string, struct tns__inspectResponse& response)
{
    response.view.endpoint = soap->endpoint;
    response.view.path = soap->path;
    response.view.host = soap->host;
    response.view.port = soap->port;
    response.view.soapAction = soap->action ? soap->action : "";
    response.view.ownNamespaces = soap->namespaces == namespaces;
    return SOAP_OK;
}
