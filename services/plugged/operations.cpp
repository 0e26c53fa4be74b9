// The Plugged service's operations and plugins, the same in the service library and in a standalone
// gSOAP server built from these sources.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "soapH.h"
#include "httpda.h"
#include "logging.h"
#include "wsaapi.h"

#include "apache2gsoap/service.h"
#include "plugged_service.h"

namespace {

const char kRealm[] = "Plugged";
const char kUser[] = "alice";
const char kPassword[] = "wonder land";

}  // namespace

// One line per exchange, "received sent", to the file that PLUGGED_STATS names (the logging
// plugin's counts of the bytes that passed the context's I/O callbacks), then the counts reset.
void plugged_note_exchange(struct soap* soap)
{
    size_t sent = 0, received = 0;
    soap_logging_stats(soap, &sent, &received);
    soap_reset_logging_stats(soap);
    const char* path = getenv("PLUGGED_STATS");
    if (path == nullptr || *path == '\0')
        return;
    if (FILE* out = fopen(path, "a")) {
        fprintf(out, "%zu %zu\n", received, sent);
        fclose(out);
    }
}

int pg__echo(struct soap* soap, char* text, struct pg__echoResponse& response)
{
    // A request with WS-Addressing headers gets its answer addressed back: RelatesTo its MessageID.
    if (soap->header != nullptr && soap->header->wsa5__MessageID != nullptr) {
        if (soap_wsa_check(soap) != SOAP_OK)
            return soap->error;
        if (soap_wsa_reply(soap, soap_wsa_rand_uuid(soap), "urn:corvane-example-plugged:echoResponse") != SOAP_OK)
            return soap->error;
    }
    response.text = text;
    return SOAP_OK;
}

int pg__whoami(struct soap* soap, char* scheme, struct pg__whoamiResponse& response)
{
    const bool digest = scheme != nullptr && strcmp(scheme, "digest") == 0;
    if (scheme != nullptr && strcmp(scheme, "httpd") == 0) {
        // httpd authenticated the request itself (AuthType Basic or Digest in front of the library).
        if (const char* user = apache2gsoap_request_user(soap)) {
            response.user = soap_strdup(soap, user);
            return SOAP_OK;
        }
    } else if (digest) {
        // httpda filled authrealm, userid and its digest fields from "Authorization: Digest ...".
        if (soap->authrealm != nullptr && strcmp(soap->authrealm, kRealm) == 0 && soap->userid != nullptr &&
            strcmp(soap->userid, kUser) == 0 && http_da_verify_post(soap, kPassword) == SOAP_OK) {
            response.user = soap_strdup(soap, soap->userid);
            return SOAP_OK;
        }
    } else if (soap->userid != nullptr && soap->passwd != nullptr && strcmp(soap->userid, kUser) == 0 &&
               strcmp(soap->passwd, kPassword) == 0) {
        // gSOAP's own "Authorization: Basic ..." fields.
        response.user = soap_strdup(soap, soap->userid);
        return SOAP_OK;
    }
    soap->authrealm = kRealm;
    return 401;  // gSOAP answers with its challenge: Basic, or httpda's Digest
}

// wsa5.h makes a SOAP Fault a one-way message a WS-Addressing FaultTo endpoint receives; this one
// acknowledges it and keeps nothing.
int SOAP_ENV__Fault(struct soap* soap, char*, char*, char*, struct SOAP_ENV__Detail*, struct SOAP_ENV__Code*,
                    struct SOAP_ENV__Reason*, char*, char*, struct SOAP_ENV__Detail*)
{
    return soap_send_empty_response(soap, SOAP_OK);
}
