// Relaying a fetched WSDL document into the response, piece by piece. A template over the file class,
// so that the same loop runs on vcFile in the module and on a scripted file in the tests.
#pragma once

#include <new>

#include <httpd.h>
#include <http_protocol.h>

#include "Apache2GSoapModule.h"
#include "platform/vccore.h"
#include "text/BaseString.h"
#include "text/TextFunctions.h"

// The content type for a document, chosen from its first non-empty piece.
inline const char* wsdl_content_type(const char* firstPiece)
{
    if (vtl::searchTextNoCase(firstPiece, "xml") != nullptr)
        return "text/xml";
    if (vtl::searchTextNoCase(firstPiece, "html") != nullptr)
        return "text/html";
    return "text/text";
}

// A failure must not go out as a success: while the headers are unsent the status says the
// generator failed.
inline void mark_retrieval_failed(request_rec* r)
{
    if (r->sent_bodyct == 0)
        r->status = HTTP_BAD_GATEWAY;
}

template <class File>
void relay_wsdl_document(const vtl::WideString& address, request_rec* r, const char* serviceName,
                         const vcWebTarget* target = nullptr)
{
    try {
        File file;
        file.Open(address.c_str(), 1, vcFileInterface::Bytes, true, target);
        char buffer[3000];
        bool typed = false;
        while (!file.AtEOF()) {
            int count = 0;
            file.ReadString(buffer, static_cast<int>(sizeof buffer), count);
            if (count <= 0)
                continue;
            if (!typed) {
                vtl::NarrowString first(buffer);
                r->content_type = wsdl_content_type(first.c_str());
                typed = true;
            }
            ap_rputs(buffer, r);
        }
        file.Close();
    } catch (vtl::Exception& e) {
        vtl::NarrowString text("Failed to retrieve WSDL definition for service ");
        text.append(serviceName);
        text.append(": ");
        text.append(e.what());
        mark_retrieval_failed(r);
        send_message_page(r, text.c_str());
    } catch (...) {
        vtl::NarrowString text("Failed to retrive WSDL definition for service ");
        text.append(serviceName);
        mark_retrieval_failed(r);
        send_message_page(r, text.c_str());
    }
    ap_rflush(r);
}
