// The Calculator as gSOAP's FastCGI program: gSOAP built WITH_FASTCGI serves each request FastCGI hands
// it (soap_serve loops on FCGI_Accept), over a listening socket shared by a number of processes, as
// spawn-fcgi -F or a process manager runs such a program behind mod_proxy_fcgi.
//   calculator-fastcgi PORT PROCESSES   (listens on 127.0.0.1; prints "ready PORT" once it accepts)
#include <signal.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "soapH.h"
#include "Calculator.nsmap"
#include "fcgiapp.h"

namespace {

int (*gsoap_posthdr)(struct soap*, const char*, const char*) = nullptr;

// gSOAP, seeing no HTTP request of its own, answers "Connection: close"; the client's connection is the
// web server's, so the header, hop-by-hop, is left out (httpd would close the client's connection).
int posthdr_without_connection(struct soap* soap, const char* key, const char* value)
{
    if (key != nullptr && strcasecmp(key, "Connection") == 0)
        return SOAP_OK;
    return gsoap_posthdr(soap, key, value);
}

void serve()
{
    struct soap soap;
    // The modes the service library runs with behind the module: buffered, char* strings holding UTF-8.
    soap_init2(&soap, SOAP_IO_BUFFER | SOAP_C_UTFSTRING, SOAP_IO_BUFFER | SOAP_C_UTFSTRING);
    gsoap_posthdr = soap.fposthdr;
    soap.fposthdr = posthdr_without_connection;
    soap_serve(&soap);  // FastCGI's loop: returns only when FCGI_Accept fails
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        const char usage[] = "usage: calculator-fastcgi PORT PROCESSES\n";
        (void)!write(2, usage, sizeof usage - 1);
        return 2;
    }
    const std::string address = std::string("127.0.0.1:") + argv[1];
    if (FCGX_Init() != 0)
        return 1;
    const int listener = FCGX_OpenSocket(address.c_str(), 1024);
    if (listener < 0)
        return 1;
    // FastCGI's library accepts on descriptor 0, as a process manager hands it the socket.
    if (listener != 0 && (dup2(listener, 0) < 0 || close(listener) != 0))
        return 1;
    signal(SIGPIPE, SIG_IGN);
    const int processes = atoi(argv[2]) > 0 ? atoi(argv[2]) : 1;
    for (int i = 1; i < processes; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            serve();
            return 0;
        }
    }
    const std::string ready = "ready " + std::string(argv[1]) + "\n";
    (void)!write(1, ready.data(), ready.size());
    serve();
    while (wait(nullptr) > 0) {
    }
    return 0;
}

// The operations are the service library's own (services/calculator/operations.cpp); inspect reports
// the fields the module fills, here as gSOAP's FastCGI program sets them.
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
