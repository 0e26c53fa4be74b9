// The Sampler: what a service library can do beyond plain document/literal calls, for authors to copy.
//   refuse        answers an HTTP error status (401 with a realm, 403, 404) or a SOAP Fault with detail
//   mtomPicture   a binary answered as an MTOM attachment (multipart/related, XOP)
//   dimePicture   a binary answered as a DIME attachment
//   digest        the size and hash of each attachment a request uploads (MTOM, DIME, MIME)
//   whoami        what httpd knows of the request (apache2gsoap/service.h's request views)

//gsoap smp    service name:      Sampler
//gsoap smp    service style:     document
//gsoap smp    service encoding:  literal
//gsoap smp    service namespace: http://www.corvane.example/sampler
//gsoap smp    service location:  http://localhost/sampler
//gsoap smp    schema namespace:  http://www.corvane.example/sampler

#import "stl.h"
#import "xop.h"
#import "xmime5.h"

//gsoap smp service method-documentation: refuse status 0 answers; 1 a SOAP Fault with detail; an HTTP error status (400-599) that status.
int smp__refuse(int status, struct smp__refuseResponse { int status; }& response);

// An MTOM attachment: the data and its MIME type.
struct smp__Picture {
    _xop__Include xop__Include;
    @char* xmime5__contentType;
};

//gsoap smp service method-documentation: mtomPicture size bytes of a picture, as an MTOM attachment.
int smp__mtomPicture(int size, struct smp__mtomPictureResponse { struct smp__Picture picture; }& response);

// A DIME attachment: base64Binary with gSOAP's attachment fields.
struct xsd__base64Binary {
    unsigned char* __ptr;
    int __size;
    char* id;
    char* type;
    char* options;
};

//gsoap smp service method-documentation: dimePicture size bytes of a picture, as a DIME attachment.
int smp__dimePicture(int size, struct smp__dimePictureResponse { struct xsd__base64Binary picture; }& response);

// One line per attachment of the request: where gSOAP put it ("mtom": the picture's xop:Include,
// "dime": the base64 picture, "mime" and "dime-record": the context's lists of attachments), its id,
// its size in bytes, a 64-bit FNV-1a hash of its bytes in hex, and its type.
//gsoap smp service method-documentation: digest The size and hash of each attachment of the request: an MTOM picture, a DIME or base64 picture, and every MIME or DIME attachment.
int smp__digest(struct smp__Picture* mtom, struct xsd__base64Binary* dime,
                struct smp__digestResponse { std::vector<std::string> part; }& response);

// What httpd knows of the request; absent elements are what the server does not know.
class smp__RequestInfo {
  public:
    std::string* header;          // the request header the call named
    std::vector<std::string> cookie;  // name=value, every cookie in order
    std::string* user;
    std::string* authType;
    std::string* clientAddress;
    std::string* scheme;
    bool tls;
    std::string* env;             // the environment variable the call named
};

//gsoap smp service method-documentation: whoami The request as httpd sees it: one header and one environment variable by name, cookies, user, address, scheme.
int smp__whoami(std::string header, std::string env, struct smp__whoamiResponse { smp__RequestInfo info; }& response);
