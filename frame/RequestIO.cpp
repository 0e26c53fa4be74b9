// Response writes in int-sized parts and whole-file reads through vcFile.
#include "frame/RequestIO.h"

#include <climits>

#include <apr_buckets.h>
#include <http_protocol.h>
#include <util_filter.h>

#include "frame/MessagePage.h"
#include "platform/vccore.h"

bool write_response_bytes(request_rec* r, const char* data, size_t length, int* refused)
{
    for (size_t done = 0; done < length;) {
        const size_t rest = length - done;
        // The comparison is made in size_t, so the cast cannot overflow: 3,000,000,000 bytes go
        // out as 2,147,483,647 and then 852,516,353.
        const int part = static_cast<int>(rest > static_cast<size_t>(INT_MAX) ? INT_MAX : rest);
        const int sent = ap_rwrite(data + done, part, r);
        // Parts before this one have already been handed to httpd, so a caller that gets false
        // cannot start the response afresh.
        if (sent != part) {
            if (refused != nullptr)
                *refused = sent;
            return false;
        }
        done += static_cast<size_t>(part);
    }
    return true;
}

apr_status_t send_response_bytes_flushed(request_rec* r, const char* data, size_t length)
{
    conn_rec* c = r->connection;
    apr_bucket_brigade* bb = apr_brigade_create(r->pool, c->bucket_alloc);
    if (length > 0)
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_transient_create(data, length, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
    const apr_status_t status = ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
    return status;
}

std::string read_file_bytes(const wchar16* path)
{
    vcFile file;
    file.Open(path, 1, vcFileInterface::Bytes, true);
    std::string contents;
    char buffer[1024];
    while (!file.AtEOF()) {
        int count = file.Read(buffer, 1023);
        // Ends the loop even if AtEOF stays false, so a read that yields nothing cannot spin.
        if (count <= 0)
            break;
        contents.append(buffer, static_cast<size_t>(count));
    }
    return contents;
}

bool read_file_or_show_missing(request_rec* r, const vtl::WideString& path, const char* missing, std::string& bytes)
{
    // Tested before reading because empty contents cannot tell an empty file from a missing one;
    // on false, bytes stays untouched.
    if (!vcFile::CanOpen(path.c_str(), 1)) {
        vtl::NarrowString message(missing);
        message.append(path.c_str());
        send_message_page(r, message.c_str());
        return false;
    }
    bytes = read_file_bytes(path.c_str());
    return true;
}
