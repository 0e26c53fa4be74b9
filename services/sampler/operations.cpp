// The Sampler's operations, compiled into the service library and into a standalone gSOAP server of the
// same definition, which the tests compare the module's answers with.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "soapH.h"

#include "ValidUtf8.h"
#include "apache2gsoap/service.h"

namespace {

// Makes a repeatable pattern in which byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, with
// byte 37 wrapping from 262 to 6. The result is null when size is negative or above 1048576, or
// when the allocation fails, and both picture operations turn that into a sender fault.
unsigned char* picture_bytes(struct soap* soap, int size)
{
    if (size < 0 || size > 1 << 20)
        return nullptr;
    // Asking for one byte when size is 0 keeps an empty picture distinct from a failure. The
    // context owns the memory, so the data outlives this call and is still there when gSOAP writes
    // the response.
    unsigned char* data = static_cast<unsigned char*>(soap_malloc(soap, size > 0 ? size : 1));
    for (int i = 0; data != nullptr && i < size; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

// A text the server handed over, as a valid UTF-8 element (or absent).
std::string* optional_text(struct soap* soap, const char* text)
{
    // Null stays null, which leaves the element out of the response, whereas an empty text becomes
    // an empty element.
    if (text == nullptr)
        return nullptr;
    std::string* copy = soap_new_std__string(soap);
    if (copy == nullptr)
        return nullptr;
    copy->assign(text);
    service_valid_utf8(*copy);
    return copy;
}

// Builds one line of place, id, size, hash and type, with "-" for a null id or type. An empty part
// with neither gives "mime - 0 cbf29ce484222325 -", since the hash then keeps its starting value.
std::string part_line(const char* where, const char* id, const void* data, size_t size, const char* type)
{
    uint64_t hash = 14695981039346656037ULL;
    // The XOR must come before the multiplication: that order is what makes this FNV-1a, and
    // clients that compare hashes depend on it.
    for (size_t i = 0; data != nullptr && i < size; ++i) {
        hash ^= static_cast<const unsigned char*>(data)[i];
        hash *= 1099511628211ULL;
    }
    // Only the size and the hash go through the fixed buffer, at most 20 and 16 characters plus
    // spaces; id and type can have any length, so they are joined as strings.
    char line[96];
    snprintf(line, sizeof line, " %zu %016" PRIx64 " ", size, hash);
    std::string text = std::string(where) + " " + (id != nullptr ? id : "-") + line + (type != nullptr ? type : "-");
    service_valid_utf8(text);
    return text;
}

}  // namespace

int smp__refuse(struct soap* soap, int status, struct smp__refuseResponse& response)
{
    response.status = status;
    if (status == 0)
        return SOAP_OK;
    if (status == 1)
        return soap_sender_fault(soap, "Refused by the Sampler", "<reason>asked to refuse</reason>");
    // Keeps other numbers from being returned as gSOAP error codes: 200 or 600 ends in a sender
    // fault, while 404 passes through to the return below.
    if (status < 400 || status > 599)
        return soap_sender_fault(soap, "Not an HTTP error status", nullptr);
    if (status == 401)
        soap->authrealm = "Sampler";  // gSOAP's WWW-Authenticate: Basic realm="Sampler"
    // gSOAP takes a returned value in this range as the HTTP status of its answer.
    return status;
}

int smp__mtomPicture(struct soap* soap, int size, struct smp__mtomPictureResponse& response)
{
    unsigned char* data = picture_bytes(soap, size);
    if (data == nullptr)
        return soap_sender_fault(soap, "Size out of range", nullptr);
    // The mode is set on the context here because gSOAP serializes the response only after the
    // operation has returned.
    soap_set_omode(soap, SOAP_ENC_MTOM);
    response.picture.xop__Include.__ptr = data;
    response.picture.xop__Include.__size = size;
    // With a null id gSOAP assigns one of its own to the attachment.
    response.picture.xop__Include.id = nullptr;
    response.picture.xop__Include.type = const_cast<char*>("image/png");
    response.picture.xop__Include.options = nullptr;
    response.picture.xmime5__contentType = const_cast<char*>("image/png");
    return SOAP_OK;
}

int smp__dimePicture(struct soap* soap, int size, struct smp__dimePictureResponse& response)
{
    unsigned char* data = picture_bytes(soap, size);
    if (data == nullptr)
        return soap_sender_fault(soap, "Size out of range", nullptr);
    soap_set_omode(soap, SOAP_ENC_DIME);
    response.picture.__ptr = data;
    response.picture.__size = size;
    response.picture.id = nullptr;
    response.picture.type = const_cast<char*>("image/png");
    response.picture.options = nullptr;
    return SOAP_OK;
}

int smp__whoami(struct soap* soap, std::string header, std::string env, struct smp__whoamiResponse& response)
{
    smp__RequestInfo& info = response.info;
    info.header = optional_text(soap, apache2gsoap_request_header(soap, header.c_str()));
    size_t count = 0;
    const apache2gsoap_cookie* cookies = apache2gsoap_request_cookies(soap, &count);
    for (size_t i = 0; i < count; ++i) {
        info.cookie.push_back(std::string(cookies[i].name) + "=" + cookies[i].value);
        // Repairs the joined text just stored, so name and value are both covered.
        service_valid_utf8(info.cookie.back());
    }
    info.user = optional_text(soap, apache2gsoap_request_user(soap));
    info.authType = optional_text(soap, apache2gsoap_request_auth_type(soap));
    info.clientAddress = optional_text(soap, apache2gsoap_request_client_address(soap));
    info.scheme = optional_text(soap, apache2gsoap_request_scheme(soap));
    info.tls = apache2gsoap_request_is_tls(soap) != 0;
    info.env = optional_text(soap, apache2gsoap_request_env(soap, env.c_str()));
    return SOAP_OK;
}

// Lists the parts in a fixed order: the mtom argument, the dime argument, then the context's MIME
// and DIME lists. A request with none of them gets an empty list.
int smp__digest(struct soap* soap, struct smp__Picture* mtom, struct xsd__base64Binary* dime,
                struct smp__digestResponse& response)
{
    if (mtom != nullptr) {
        const _xop__Include& include = mtom->xop__Include;
        response.part.push_back(part_line("mtom", include.id, include.__ptr, include.__size, include.type));
    }
    if (dime != nullptr)
        response.part.push_back(part_line("dime", dime->id, dime->__ptr, dime->__size, dime->type));
    for (const struct soap_multipart* part = soap->mime.list; part != nullptr; part = part->next)
        response.part.push_back(part_line("mime", part->id, part->ptr, part->size, part->type));
    for (const struct soap_multipart* part = soap->dime.list; part != nullptr; part = part->next)
        response.part.push_back(part_line("dime-record", part->id, part->ptr, part->size, part->type));
    return SOAP_OK;
}
