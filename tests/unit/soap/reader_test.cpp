// The request-body reader on real APR brigades, fed by the scripted ap_get_brigade double.
#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vtlCore.h"
#include "soap/BodyReader.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;
using doubles::InputStep;

namespace {

// A request whose body is announced by Content-Length (or read chunked) and scripted as input steps.
struct BodyFixture {
    // The two kinds of body differ in how remaining starts: at the announced length, or at 0 for a
    // chunked body, where content_length is ignored.
    explicit BodyFixture(long content_length, bool chunked = false) : f("POST", "/corvane/soap")
    {
        f->remaining = chunked ? 0 : content_length;
        f->read_chunked = chunked;
    }
    // Passes the same brigade, bucket and offset on each call, so a read resumes where the one
    // before it stopped. A fixture therefore serves one body only.
    long read(char* buffer, apr_size_t size)
    {
        return ap_get_client_block_ex(&f.request, &brigade, &bucket, &offset, buffer, size);
    }
    FakeRequest f;
    // Null while no brigade is held. The reader leaves one here when the next call has to resume
    // in it.
    apr_bucket_brigade* brigade = nullptr;
    apr_bucket* bucket = nullptr;
    apr_size_t offset = 0;
};

TEST(BodyReader, LastBytesWithEndOfStreamEndTheBodyInTheSameCall)
{
    BodyFixture b(10);
    b.f.input.push_back({InputStep::DataThenEos, "0123456789", 0});
    // Far larger than the body, so the call stops at end-of-stream and not because the buffer is
    // full.
    std::vector<char> buffer(65536);
    EXPECT_EQ(b.read(buffer.data(), buffer.size()), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), "0123456789");
    EXPECT_EQ(b.f->remaining, 0);
    // End-of-stream was met in the same call as the tenth byte, so the brigade is given up at once
    // and not kept for a later call.
    EXPECT_EQ(b.brigade, nullptr);
    EXPECT_EQ(b.f->read_length, 10);

    EXPECT_EQ(b.read(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(b.f.get_brigade_calls, 1);  // nothing more was read
}

TEST(BodyReader, FlattenResumesInsideABucket)
{
    FakeRequest f;
    apr_bucket_brigade* brigade = apr_brigade_create(f.pool, f.connection.bucket_alloc);
    std::string data(100, 'x');
    // Neighbouring letters differ and the pattern repeats after 26, not 40, so a call that resumed
    // at a wrong offset would show in the final comparison.
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    // A transient bucket points at the bytes of data without copying them, so data must stay alive
    // and unchanged while the brigade is read.
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_transient_create(data.data(), data.size(), brigade->bucket_alloc));

    // A null bucket means that no position has been taken yet, and the first call starts at the
    // head of the brigade.
    apr_bucket* bucket = nullptr;
    apr_size_t offset = 0;
    std::string copied;
    const apr_size_t expected_lengths[] = {40, 40, 20};
    // The offset counts within the current bucket: 40, then 80. The third call takes the last 20
    // bytes and moves off the bucket, which puts the offset back to 0.
    const apr_size_t expected_offsets[] = {40, 80, 0};
    for (int call = 0; call < 3; ++call) {
        char buffer[40];
        // Length goes in as the room in the buffer and comes back as the bytes copied, so it has
        // to be set again for each call.
        apr_size_t length = sizeof buffer;
        ASSERT_EQ(apr_brigade_flatten_ex(brigade, &bucket, &offset, buffer, &length), APR_SUCCESS);
        EXPECT_EQ(length, expected_lengths[call]) << "call " << call;
        EXPECT_EQ(offset, expected_offsets[call]) << "call " << call;
        copied.append(buffer, length);
    }
    EXPECT_EQ(bucket, APR_BRIGADE_SENTINEL(brigade));
    EXPECT_EQ(copied, data);
}

TEST(BodyReader, ZeroLengthBucketsArePassedOver)
{
    FakeRequest f;
    apr_bucket_brigade* brigade = apr_brigade_create(f.pool, f.connection.bucket_alloc);
    // A flush bucket is metadata without bytes. Neither it nor the empty data bucket after it may
    // be taken for the end of the data.
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_flush_create(brigade->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_immortal_create("", 0, brigade->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_immortal_create("abc", 3, brigade->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(brigade, apr_bucket_eos_create(brigade->bucket_alloc));
    apr_bucket* bucket = nullptr;
    apr_size_t offset = 0;
    char buffer[16];
    apr_size_t length = sizeof buffer;
    ASSERT_EQ(apr_brigade_flatten_ex(brigade, &bucket, &offset, buffer, &length), APR_SUCCESS);
    EXPECT_EQ(std::string(buffer, length), "abc");
    // The position has also moved past the end-of-stream bucket, so nothing in this brigade is
    // left to visit.
    EXPECT_EQ(bucket, APR_BRIGADE_SENTINEL(brigade));

    // The same through the reader, with the flush bucket ahead of the data in the fetched brigade.
    BodyFixture b(3);
    b.f.input.push_back({InputStep::MetadataThenData, "xyz", 0});
    EXPECT_EQ(b.read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST(BodyReader, ChunkedBodyIsReadWhileRemainingIsZeroUntilEndOfStream)
{
    // With a chunked body, remaining is 0 from the start, so the reader can't take 0 as the sign
    // that the body has ended.
    BodyFixture b(0, true);
    b.f.input.push_back({InputStep::Data, "abc", 0});
    b.f.input.push_back({InputStep::DataThenEos, "defg", 0});
    char buffer[16];
    // The buffer has room for 16 bytes, yet the call returns with the 3 it has and leaves the
    // second step for the next call.
    EXPECT_EQ(b.read(buffer, sizeof buffer), 3);
    EXPECT_EQ(b.f->remaining, 0);
    EXPECT_EQ(b.read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "defg");
    // End-of-stream turns remaining to -1, which tells a finished chunked body from one still
    // being read. The next call then answers 0 without fetching a third brigade.
    EXPECT_EQ(b.f->remaining, -1);
    EXPECT_EQ(b.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(b.f.get_brigade_calls, 2);
    EXPECT_EQ(b.f->read_length, 7);
}

TEST(BodyReader, FailingInputFilterClosesTheConnection)
{
    BodyFixture b(100);
    b.f.input.push_back({InputStep::Fail, "", APR_ECONNABORTED});
    char buffer[16];
    // Capture has to start before the read, because the failure line goes to stderr during the
    // call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.read(buffer, sizeof buffer), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ap_get_client_block_ex: ap_get_brigade failed, result = " + std::to_string(APR_ECONNABORTED) +
                       " (Software caused connection abort), client 127.0.0.1"),
              std::string::npos)
        << log;
    // After a failed fetch the rest of the body may still be on the connection, so it must not be
    // kept alive for another request.
    EXPECT_EQ(b.f.connection.keepalive, AP_CONN_CLOSE);
    EXPECT_EQ(b.brigade, nullptr);
}

TEST(BodyReader, UnreadableBucketFailsWithoutClosingTheConnection)
{
    BodyFixture b(100);
    // Here the fetch itself succeeds and the failure comes later, when the bucket's data is read.
    // That is why keepalive is left alone, unlike after a failed fetch.
    b.f.input.push_back({InputStep::UnreadableBucket, "", APR_EGENERAL});
    char buffer[16];
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.read(buffer, sizeof buffer), -1);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string status = std::to_string(APR_EGENERAL);
    // One event, one line.
    EXPECT_NE(log.find("ap_get_client_block_ex: apr_bucket_read failed, result = " + status), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(b.f.connection.keepalive, AP_CONN_CLOSE);
    EXPECT_EQ(b.brigade, nullptr);
    EXPECT_EQ(b.f->read_length, 0);
}

TEST(BodyReader, NullPositionIsRefused)
{
    FakeRequest f("POST");
    // One byte is still due, so the calls below don't meet a body that has already ended.
    f->remaining = 1;
    apr_bucket_brigade* brigade = nullptr;
    apr_bucket* bucket = nullptr;
    apr_size_t offset = 0;
    char buffer[4];
    apr_size_t length = sizeof buffer;
    // A missing place for the position raises an exception, whereas a failure of the input is
    // answered with -1.
    EXPECT_THROW(ap_get_client_block_ex(&f.request, nullptr, &bucket, &offset, buffer, 4), vtl::Exception);
    EXPECT_THROW(ap_get_client_block_ex(&f.request, &brigade, nullptr, &offset, buffer, 4), vtl::Exception);
    EXPECT_THROW(apr_brigade_flatten_ex(nullptr, nullptr, &offset, buffer, &length), vtl::Exception);
}

// A brigade that fills the buffer exactly, without end-of-stream, must not end the body: the next
// call goes on to the next brigade instead of answering 0.
TEST(BodyReader, BrigadeThatFilledTheBufferExactlyDoesNotEndTheBody)
{
    BodyFixture b(6);
    b.f.input.push_back({InputStep::Data, "abcd", 0});
    b.f.input.push_back({InputStep::DataThenEos, "ef", 0});
    char buffer[4];
    EXPECT_EQ(b.read(buffer, 4), 4);
    EXPECT_NE(b.brigade, nullptr);  // held, its position at the end of its only bucket
    EXPECT_EQ(b.read(buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    // The count goes from 6 to 2 with the first read and to 0 with the second.
    EXPECT_EQ(b.f->remaining, 0);
    EXPECT_EQ(b.brigade, nullptr);
    EXPECT_EQ(b.f->read_length, 6);

    // With end-of-stream in the brigade that filled the buffer, the next call ends the body at once.
    BodyFixture e(4);
    // The four bytes fill the buffer before the end-of-stream bucket is reached, so that bucket is
    // still waiting in the held brigade.
    e.f.input.push_back({InputStep::DataThenEos, "abcd", 0});
    EXPECT_EQ(e.read(buffer, 4), 4);
    EXPECT_EQ(e.read(buffer, 4), 0);
    EXPECT_EQ(e.f->remaining, 0);
    EXPECT_EQ(e.f.get_brigade_calls, 1);
}

// Whole bodies, delivered in pieces of various sizes, read through buffers of various sizes.
struct WholeBody {
    size_t length;
    size_t piece;  // bytes per fetched brigade (the filter hands over at most the buffer size)
    size_t buffer;
    bool chunked;
};

// GoogleTest finds this overload through the parameter's namespace and uses it to describe a case
// in its messages.
void PrintTo(const WholeBody& p, std::ostream* os)
{
    *os << p.length << " bytes in pieces of " << p.piece << ", buffer " << p.buffer << (p.chunked ? ", chunked" : "");
}

class BodyReaderWhole : public testing::TestWithParam<WholeBody> {};

TEST_P(BodyReaderWhole, ArrivesWholeAndCountedOnce)
{
    const WholeBody& p = GetParam();
    std::string body(p.length, '\0');
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1792 + 1, which is 1 after the cast. Lost or doubled blocks therefore show.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + i / 251);
    BodyFixture b(static_cast<long>(p.length), p.chunked);
    for (size_t at = 0; at < body.size(); at += p.piece) {
        // For 1000 bytes in pieces of 300, the step at 900 is the last: it carries 100 bytes and
        // end-of-stream.
        bool last = at + p.piece >= body.size();
        b.f.input.push_back({last ? InputStep::DataThenEos : InputStep::Data, body.substr(at, p.piece), 0});
    }
    std::string read;
    std::vector<char> buffer(p.buffer);
    // The bound ends the loop if the reader never answers 0. The longest case, 999 bytes through a
    // buffer of 1, needs only 1000 calls.
    for (int guard = 0; guard < 100000; ++guard) {
        long n = b.read(buffer.data(), buffer.size());
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        read.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(read.size(), body.size());
    // Compared as a plain condition, so a mismatch doesn't print two long binary strings.
    EXPECT_TRUE(read == body);
    EXPECT_EQ(b.f->read_length, static_cast<apr_off_t>(p.length));
    EXPECT_EQ(b.f->remaining, p.chunked ? -1 : 0);
    EXPECT_EQ(b.brigade, nullptr);
}

// The sizes sit on the edges: one byte more than a full buffer, pieces that fill the buffer
// exactly, pieces larger than the buffer, and a buffer of a single byte.
INSTANTIATE_TEST_SUITE_P(Sizes, BodyReaderWhole,
                         testing::Values(WholeBody{1, 1, 65536, false}, WholeBody{65536, 65536, 65536, false},
                                         WholeBody{65537, 65536, 65536, false}, WholeBody{65537, 8000, 65536, true},
                                         WholeBody{1000, 100, 100, false}, WholeBody{1000, 100, 100, true},
                                         WholeBody{1000, 300, 64, false}, WholeBody{999, 1000, 1, false}));

}  // namespace
