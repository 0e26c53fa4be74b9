//gsoap ns service name:      Greeter
//gsoap ns service style:     document
//gsoap ns service encoding:  literal
//gsoap ns service namespace: urn:corvane-example-greeter
//gsoap ns service location:  http://localhost/greeter
//gsoap ns schema namespace:  urn:corvane-example-greeter
#import "stl.h"
int ns__greet(std::string name, std::string* greeting);
