// The RestGet service: GET answered through gSOAP's httpget plugin (its handler, registered with the
// plugin), beside one SOAP operation.

//gsoap h service name:      RestGet
//gsoap h service style:     document
//gsoap h service encoding:  literal
//gsoap h service namespace: urn:corvane-example-restget
//gsoap h service location:  http://localhost/restget
//gsoap h schema namespace:  urn:corvane-example-restget

#import "stl.h"

//gsoap h service method-documentation: greet The greeting GET /restget/hello?name=<name> answers.
int h__greet(std::string name, struct h__greetResponse { std::string greeting; }& response);
