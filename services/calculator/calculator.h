// The Calculator service: arithmetic, an echo for bodies of any size, and two operations that let
// a client see what the service received from the web server (inspect) and receive cookies (remember).

//gsoap tns    service name:      Calculator
//gsoap tns    service style:     document
//gsoap tns    service encoding:  literal
//gsoap tns    service namespace: http://www.corvane.example/soap
//gsoap tns    service location:  http://localhost/corvane/soap
//gsoap tns    schema namespace:  http://www.corvane.example/soap
//gsoap corold schema namespace:  http://www.corvane.example/soap/xsd

#import "stl.h"

//gsoap tns service method-documentation: add The sum a + b.
int tns__add(double a, double b, double* result);
//gsoap tns service method-documentation: subtract The difference a - b.
int tns__subtract(double a, double b, double* result);
//gsoap tns service method-documentation: divide The quotient a / b; a division by zero is a SOAP Fault.
int tns__divide(double a, double b, double* result);

//gsoap tns service method-documentation: echo The text, returned unchanged.
int tns__echo(std::string text, struct tns__echoResponse { std::string text; }& response);

// What the service saw of the request: the address fields the web server filled, the SOAPAction and
// the cookies the runtime received, and the body length.
class corold__RequestView {
  public:
    std::string endpoint;
    std::string path;
    std::string host;
    int port;
    std::string clientIp;
    std::string serverIp;
    std::string soapAction;
    bool ownNamespaces;  // the library's namespace table was in use, not one the module chose
    std::vector<std::string> cookie;
};

//gsoap tns service method-documentation: inspect What the service received of this request.
int tns__inspect(std::string tag, struct tns__inspectResponse { corold__RequestView view; }& response);

//gsoap tns service method-documentation: remember Answers with one Set-Cookie header per name.
int tns__remember(std::vector<std::string> name, struct tns__rememberResponse { int count; }& response);
