// The request-body reader over real APR brigades: a body split at random into the pieces the input
// filters hand over (some behind a metadata bucket, the end of stream alone or with the last piece,
// now and then a failed read), read through calls with buffers of random sizes, by Content-Length or
// chunked. Every byte must arrive once and in order, the body must not end before the end of stream,
// a failure must end it with -1, and the reader must not hold a brigade once it has finished.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <http_protocol.h>

#include "doubles/httpd_doubles.h"
#include "soap/BodyReader.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "bodyreader: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    doubles::FakeRequest fake("POST", "/corvane/soap");
    request_rec* r = &fake.request;

    const bool chunked = in.ConsumeBool();
    const bool failing = in.ConsumeIntegral<uint8_t>() < 32;
    std::string body;
    std::string beforeFailure;
    bool failureScripted = false;
    const int pieces = in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < pieces; ++i) {
        // A blocking read of the input filters gives data or the end of stream (httpd asserts as
        // much in ap_get_client_block), so every piece holds at least one byte.
        std::string piece = in.ConsumeRandomLengthString(700);
        if (piece.empty())
            continue;
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        doubles::InputStep step{kind < 48 ? doubles::InputStep::MetadataThenData : doubles::InputStep::Data, piece, 0};
        fake.input.push_back(step);
        body += piece;
        if (failing && !failureScripted && in.ConsumeIntegral<uint8_t>() < 40) {
            fake.input.push_back({doubles::InputStep::Fail, "", APR_ECONNRESET});
            failureScripted = true;
            beforeFailure = body;
        }
    }
    // The stream ends with the last piece, with an end-of-stream bucket of its own, or, when the
    // script runs out, with the end of stream the input filters give.
    const uint8_t ending = in.ConsumeIntegral<uint8_t>();
    if (ending < 85 && !fake.input.empty() && fake.input.back().kind == doubles::InputStep::Data)
        fake.input.back().kind = doubles::InputStep::DataThenEos;
    else if (ending < 170)
        fake.input.push_back({doubles::InputStep::Eos, "", 0});

    if (chunked)
        fake.header("Transfer-Encoding", "chunked");
    else
        fake.header("Content-Length", std::to_string(body.size() > 0 ? body.size() : 1).c_str());
    check(ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK) == OK, "set-up");

    apr_bucket_brigade* brigade = nullptr;
    apr_bucket* bucket = nullptr;
    apr_size_t offset = 0;
    std::string received;
    std::vector<char> buffer(4096);
    long result = 0;
    const size_t limit = body.size() + fake.input.size() * 2 + 8;  // calls a reader that makes progress needs
    for (size_t calls = 0;; ++calls) {
        check(calls <= limit, "the reader makes no progress");
        const apr_size_t room = in.ConsumeIntegralInRange<apr_size_t>(1, buffer.size());
        std::fill(buffer.begin(), buffer.end(), '\x5A');
        result = ap_get_client_block_ex(r, &brigade, &bucket, &offset, buffer.data(), room);
        check(result >= -1 && result <= static_cast<long>(room), "count out of range");
        for (size_t i = static_cast<size_t>(result > 0 ? result : 0); i < buffer.size(); ++i)
            check(buffer[i] == '\x5A', "bytes written past the count");
        if (result <= 0)
            break;
        received.append(buffer.data(), static_cast<size_t>(result));
        check(received.size() <= body.size(), "more bytes than the body holds");
    }

    if (failureScripted) {
        check(result == -1, "a failed read did not end the body with -1");
        check(received == beforeFailure, "bytes before the failure");
        check(fake.connection.keepalive == AP_CONN_CLOSE, "a failed read keeps the connection");
    } else {
        check(result == 0, "the body ended with a failure");
        check(received == body, "the body as read differs");
        check(r->read_length == static_cast<apr_off_t>(body.size()), "read_length");
        check(r->remaining == (chunked ? -1 : 0), "remaining after the end of stream");
        check(brigade == nullptr, "a brigade held after the end");
        // Once ended, the body stays ended.
        check(ap_get_client_block_ex(r, &brigade, &bucket, &offset, buffer.data(), buffer.size()) == 0,
              "a read after the end gave bytes");
    }
    if (brigade != nullptr)
        apr_brigade_destroy(brigade);
    return 0;
}
