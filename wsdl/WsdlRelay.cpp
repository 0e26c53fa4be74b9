// WSDL retrieval: the delegate address read through vcFile and relayed as the response.
#include "wsdl/WsdlRelay.h"

#include <memory>
#include <string>

#include <http_protocol.h>

#include "frame/MessagePage.h"
#include "platform/vccore.h"
#include "text/TextFunctions.h"
#include "wsdl/PublicAddress.h"

const DocumentCalls kVcFileDocumentCalls = {
    []() -> void* { return new vcFile; },
    [](void* file) { delete static_cast<vcFile*>(file); },
    [](void* file, const wchar16* path, int mode, int encoding, bool flag, const vcWebTarget* target) {
        return static_cast<vcFile*>(file)->Open(path, mode, encoding, flag, target);
    },
    [](void* file) { return static_cast<vcFile*>(file)->AtEOF(); },
    [](void* file, char* buffer, int capacity, int& count) {
        static_cast<vcFile*>(file)->ReadString(buffer, capacity, count);
    },
    [](void* file) { static_cast<vcFile*>(file)->Close(); },
};

namespace {

// The content type for a document, chosen from its first non-empty piece.
const char* wsdl_content_type(const char* first_piece)
{
    if (vtl::searchTextNoCase(first_piece, "xml") != nullptr)
        return "text/xml";
    if (vtl::searchTextNoCase(first_piece, "html") != nullptr)
        return "text/html";
    return "text/text";
}

// A failure must not go out as a success: while the headers are unsent the status says the
// generator failed.
void mark_retrieval_failed(request_rec* r)
{
    if (r->sent_bodyct == 0)
        r->status = HTTP_BAD_GATEWAY;
}

}  // namespace

void relay_wsdl_document(const vtl::WideString& address, request_rec* r, const char* service_name,
                         const DocumentCalls& calls, const vcWebTarget* target, bool* not_found)
{
    try {
        // The file is destroyed on every way out, exceptions included.
        std::unique_ptr<void, void (*)(void*)> file(calls.create(), calls.destroy);
        calls.open(file.get(), address.c_str(), 1, vcFileInterface::Bytes, true, target);
        char buffer[3000];
        bool typed = false;
        while (!calls.at_eof(file.get())) {
            int count = 0;
            calls.read_string(file.get(), buffer, static_cast<int>(sizeof buffer), count);
            if (count <= 0)
                continue;
            if (!typed) {
                vtl::NarrowString first(buffer);
                r->content_type = wsdl_content_type(first.c_str());
                typed = true;
            }
            ap_rputs(buffer, r);
        }
        calls.close(file.get());
    } catch (vtl::Exception& e) {
        if (not_found != nullptr && target != nullptr && target->answeredStatus != nullptr &&
            *target->answeredStatus == HTTP_NOT_FOUND && r->sent_bodyct == 0) {
            *not_found = true;
            return;
        }
        vtl::NarrowString text("Failed to retrieve WSDL definition for service ");
        text.append(service_name);
        text.append(": ");
        text.append(e.what());
        mark_retrieval_failed(r);
        send_message_page(r, text.c_str());
    } catch (...) {
        vtl::NarrowString text("Failed to retrive WSDL definition for service ");
        text.append(service_name);
        mark_retrieval_failed(r);
        send_message_page(r, text.c_str());
    }
    ap_rflush(r);
}

namespace {

// Fetches address from the generator and relays it (see relay_wsdl_document for not_found). Only the
// connection's local end is connected to; the request's host and the address the client reached
// travel in the address and the Forwarded header (see PublicAddress.h).
void relay_from_generator(const vtl::WideString& address, request_rec* r, const char* service_name, bool* not_found)
{
    WsdlFetchTarget fetch = wsdl_fetch_target(r);
    std::string forwarded = request_forwarded_value(r);
    std::string header = "Forwarded: " + forwarded;
    std::string pin = fetch.tls ? connection_certificate_pin(r) : std::string();
    long answered = 0;
    vcWebTarget target;
    target.connectAddress = fetch.connect_address.c_str();
    target.connectPort = fetch.connect_port;
    target.header = forwarded.empty() ? nullptr : header.c_str();
    target.pinnedPublicKey = pin.empty() ? nullptr : pin.c_str();
    target.answeredStatus = &answered;
    relay_wsdl_document(address, r, service_name, kVcFileDocumentCalls, &target, not_found);
}

}  // namespace

void RetrieveWSDLDefinition(const vtl::WideString& address, request_rec* r, const char* service_name)
{
    relay_from_generator(address, r, service_name, nullptr);
}

bool relay_endpoint_wsdl(const vtl::WideString& address, request_rec* r, const char* path)
{
    bool not_found = false;
    relay_from_generator(address, r, path, &not_found);
    return !not_found;
}
