// The Plugged service: gSOAP plugins registered in apache_register_soap_plugins, for authors to copy.
//   echo     the text back; with WS-Addressing headers, the answer carries wsa5 MessageID and RelatesTo
//   whoami   the user gSOAP authenticated from the request's Authorization header: scheme "basic"
//            (soap->userid and soap->passwd) or "digest" (the httpda plugin); 401 with gSOAP's
//            challenge otherwise; "httpd" the user httpd's own authentication set (r->user)
// Every exchange is counted by the logging plugin (bytes received and sent).

//gsoap pg     service name:      Plugged
//gsoap pg     service style:     document
//gsoap pg     service encoding:  literal
//gsoap pg     service namespace: http://www.corvane.example/plugged
//gsoap pg     service location:  http://localhost/plugged
//gsoap pg     schema namespace:  http://www.corvane.example/plugged

#import "wsa5.h"

//gsoap pg service method-action: echo urn:corvane-example-plugged:echo
int pg__echo(
    char* text, struct pg__echoResponse { char* text; } & response);

//gsoap pg service method-action: whoami urn:corvane-example-plugged:whoami
int pg__whoami(
    char* scheme, struct pg__whoamiResponse { char* user; } & response);
