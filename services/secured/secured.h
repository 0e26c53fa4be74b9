// The Secured service: gSOAP's WS-Security plugin (wsseapi) on a service, for authors to copy.
//   hello    the text back with the user of the request's UsernameToken (a text or a digest password);
//            a missing or wrong token is refused with wsse:FailedAuthentication
//   stamped  the text back when the request carries a Timestamp that has not expired
//   signed   the text back with the signer's subject when an X.509 certificate the service trusts
//            signed the request's Body (wsse:FailedCheck otherwise)

//gsoap sc     service name:      Secured
//gsoap sc     service style:     document
//gsoap sc     service encoding:  literal
//gsoap sc     service namespace: http://www.corvane.example/secured
//gsoap sc     service location:  http://localhost/secured
//gsoap sc     schema namespace:  http://www.corvane.example/secured

#import "wsse.h"

//gsoap sc service method-action: hello urn:corvane-example-secured:hello
int sc__hello(char* text, struct sc__helloResponse { char* user; char* text; } & response);

//gsoap sc service method-action: stamped urn:corvane-example-secured:stamped
int sc__stamped(char* text, struct sc__stampedResponse { char* text; } & response);

//gsoap sc service method-action: signed urn:corvane-example-secured:signed
int sc__signed(char* text, struct sc__signedResponse { char* signer; char* text; } & response);
