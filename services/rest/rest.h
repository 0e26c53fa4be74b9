// The Rest service: a few named items answered by REST (GET, PUT, DELETE through gSOAP's fget, fput and
// fdel, which the library sets among the settings of its standalone main()) and by one SOAP operation.

//gsoap r service name:      Rest
//gsoap r service style:     document
//gsoap r service encoding:  literal
//gsoap r service namespace: urn:corvane-example-rest
//gsoap r service location:  http://localhost/rest
//gsoap r schema namespace:  urn:corvane-example-rest

#import "stl.h"

//gsoap r service method-documentation: lookup The text of the item of that name, as GET /rest/items/<name> gives it.
int r__lookup(std::string name, struct r__lookupResponse { std::string text; }& response);
