// The Abacus service: a gSOAP service written in C (soapcpp2 -c), for authors of C services to copy.
//   add, divide   a + b and a / b (a division by zero is a SOAP Fault, "Division by zero")
//   echo          the text back
//   refuse        answers the HTTP error status it is given (400 to 599), else returns it

//gsoap ab     service name:      Abacus
//gsoap ab     service style:     document
//gsoap ab     service encoding:  literal
//gsoap ab     service namespace: http://www.corvane.example/abacus
//gsoap ab     service location:  http://localhost/abacus
//gsoap ab     schema namespace:  http://www.corvane.example/abacus

int ab__add(double a, double b, double* result);
int ab__divide(double a, double b, double* result);
int ab__echo(char* text, struct ab__echoResponse { char* text; } * response);
int ab__refuse(int status, struct ab__refuseResponse { int status; } * response);
