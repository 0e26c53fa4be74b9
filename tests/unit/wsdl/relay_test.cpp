// The relay of a fetched WSDL document, run through its file calls on a file that replays scripted
// pieces: the content type from the first non-empty piece, every piece written as read, the flush,
// and the failure pages with the status that tells the client the generator failed. Last, the real
// vcFile on an address where nothing answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vccore.h"
#include "platform/vtlCore.h"
#include "tests/unit/doubles/httpd_doubles.h"
#include "tests/unit/wsdl/wsdl_test_support.h"
#include "wsdl/WsdlRelay.h"

using doubles::FakeRequest;

namespace {

// One step of a replayed document: a piece, or a failure raised by the read.
struct Step {
    // A Piece may carry empty text, which replays a read that yields nothing before the end of the
    // file. WideFailure ignores the text and OutOfMemory drops it, so only CoreFailure and
    // OtherFailure carry it on.
    enum Kind { Piece, CoreFailure, OtherFailure, OutOfMemory, WideFailure } kind;
    std::string text;
};

// What the replaying file is given and what it did.
struct Script {
    bool openFails = false;
    long answered = 0;  // the status the generator answered with, told through the target
    std::vector<Step> steps;
    // Observed.
    std::string address;
    int mode = 0, encoding = 0;
    bool flag = false;
    // Counted apart because a file can be destroyed without having been closed: closes goes up in
    // Close, while live goes up in the constructor and down in the destructor, so 0 after a run
    // means no file leaked.
    int closes = 0, live = 0;
} script;

// Every branch throws, the default included, which is what [[noreturn]] requires. The text goes in
// as an argument of "%s", so a percent sign in it is not read as a format.
[[noreturn]] void raise(const Step& step)
{
    switch (step.kind) {
    case Step::CoreFailure: throw vtl::Exception(W16("%s"), step.text.c_str());
    case Step::OutOfMemory: throw std::bad_alloc();
    // The unit 0x20AC does not fit in one byte, so this message has no plain narrow form.
    case Step::WideFailure: throw vtl::Exception(W16("status \u20AC"));
    default: throw std::runtime_error(step.text);
    }
}

// Reads like vcFile: Open, then pieces until AtEOF.
class ReplayFile {
public:
    ReplayFile() { ++script.live; }
    ~ReplayFile() { --script.live; }
    bool Open(const wchar16* path, int mode, int encoding, bool flag)
    {
        // Kept as a copy and before the possible throw, so a test can look at the arguments of a
        // failed open too, after the caller's text is gone.
        script.address = wsdltest::bytes(path);
        script.mode = mode;
        script.encoding = encoding;
        script.flag = flag;
        if (script.openFails)
            throw vtl::Exception(W16("Failed to connect to 127.0.0.1 port 9: Connection refused"));
        return true;
    }
    // Also the guard for ReadString, which indexes the steps unchecked: it may be called only
    // after this returned false. An empty script is at its end at once.
    bool AtEOF() { return next_ >= script.steps.size(); }
    void ReadString(char* buffer, int capacity, int& count)
    {
        // The position moves on before a failure is raised, so a failing step is used up like a
        // piece.
        const Step& step = script.steps[next_++];
        if (step.kind != Step::Piece)
            raise(step);
        // Copies at most capacity - 1 characters, leaving room for the terminator. The step is
        // already consumed, so whatever did not fit is dropped, not handed out by the next read.
        // The capacity must be at least 1, since 0 would become a huge size_t.
        count = static_cast<int>(step.text.copy(buffer, static_cast<size_t>(capacity - 1)));
        buffer[count] = '\0';
    }
    void Close() { ++script.closes; }

private:
    size_t next_ = 0;
};

// Valid only for pointers that the first entry of kReplayCalls made: they went to void* from
// exactly this type.
ReplayFile* replay(void* file)
{
    return static_cast<ReplayFile*>(file);
}

// The relay's file calls on a ReplayFile.
const DocumentCalls kReplayCalls = {
    []() -> void* { return new ReplayFile; },
    [](void* file) { delete replay(file); },
    [](void* file, const wchar16* path, int mode, int encoding, bool flag, const vcWebTarget* target) {
        // Stored before Open runs, because Open may throw and the status has to be known for a
        // failed open as well.
        if (target != nullptr && target->answeredStatus != nullptr)
            *target->answeredStatus = script.answered;
        return replay(file)->Open(path, mode, encoding, flag);
    },
    [](void* file) { return replay(file)->AtEOF(); },
    [](void* file, char* buffer, int capacity, int& count) { replay(file)->ReadString(buffer, capacity, count); },
    [](void* file) { replay(file)->Close(); },
};

class Relay : public ::testing::Test {
protected:
    // The script is one object shared by all the tests, so it starts afresh for each. Tests that
    // loop over cases call this again themselves.
    void SetUp() override { script = Script(); }

    void relay(const char* name = "Calc")
    {
        relay_wsdl_document(vtl::WideString(W16("http://127.0.0.1:8080/wsdl/protocol?x")), &request.request, name,
                            kReplayCalls);
    }

    std::string page_message() const
    {
        // When the opening is not found, start is npos, the second search then finds nothing
        // either, and the check below catches both. The 12 is the length of "<p>Message: ". The
        // text comes back as it stands in the page, still escaped.
        size_t start = request.output.find("<p>Message: ");
        size_t end = request.output.find("</p>", start);
        if (start == std::string::npos || end == std::string::npos)
            return "(no page)";
        return request.output.substr(start + 12, end - start - 12);
    }

    FakeRequest request{"GET", "/corvane/service/Calc", "wsdl"};
};

Step piece(const char* text)
{
    return {Step::Piece, text};
}

TEST_F(Relay, ContentTypeComesFromTheFirstNonEmptyPiece)
{
    // The "both" case fixes the precedence: a piece with html and xmlns counts as XML. The last
    // two fix which piece decides: empty ones are passed over, and later ones change nothing.
    struct {
        const char* what;
        std::vector<Step> steps;
        const char* type;
    } cases[] = {
        {"XML declaration", {piece("<?xml version=\"1.0\"?>\n"), piece("<definitions/>\n")}, "text/xml"},
        {"only xmlns", {piece("<definitions xmlns=\"urn:x\">\n"), piece("</definitions>\n")}, "text/xml"},
        {"HTML in capitals", {piece("<HTML><BODY>hello\n")}, "text/html"},
        {"both", {piece("<html xmlns=\"urn:x\">\n")}, "text/xml"},
        {"neither", {piece("A plain sentence.\n")}, "text/text"},
        {"empty pieces first", {piece(""), piece(""), piece("<Html>\n"), piece("<?xml?>\n")}, "text/html"},
        {"text first, then XML", {piece("Service list\n"), piece("<?xml version=\"1.0\"?>\n")}, "text/text"},
    };
    for (auto& c : cases) {
        SetUp();
        // A request of its own for each case, because the output and the flush count would
        // otherwise add up over the cases.
        FakeRequest r("GET", "/corvane/service/Calc", "wsdl");
        script.steps = c.steps;
        relay_wsdl_document(vtl::WideString(W16("http://h/")), &r.request, "Calc", kReplayCalls);
        std::string expected;
        for (const Step& s : c.steps)
            expected += s.text;
        ASSERT_NE(nullptr, r->content_type) << c.what;
        EXPECT_STREQ(c.type, r->content_type) << c.what;
        EXPECT_EQ(expected, r.output) << c.what;
        EXPECT_EQ(1, r.flushes) << c.what;
        EXPECT_EQ(HTTP_OK, r->status) << c.what;
    }
}

TEST_F(Relay, OpensTheAddressForReadingAndClosesIt)
{
    script.steps = {piece("<?xml version=\"1.0\"?>\n")};
    relay();
    EXPECT_EQ("http://127.0.0.1:8080/wsdl/protocol?x", script.address);
    EXPECT_EQ(1, script.mode);
    EXPECT_EQ(vcFileInterface::Bytes, script.encoding);
    EXPECT_TRUE(script.flag);
    EXPECT_EQ(1, script.closes);
    // Closing and destroying are separate calls in the table, and a successful relay has to make
    // both.
    EXPECT_EQ(0, script.live);
}

TEST_F(Relay, DocumentWithoutTextSetsNoTypeAndStillFlushes)
{
    script.steps = {piece(""), piece("")};
    relay();
    EXPECT_EQ(nullptr, request->content_type);
    EXPECT_EQ("", request.output);
    EXPECT_EQ(1, request.flushes);
}

TEST_F(Relay, LongDocumentIsRelayedWhole)
{
    std::string line(2000, 'x');
    line += "\n";
    for (int i = 0; i < 300; ++i)
        script.steps.push_back({Step::Piece, line});
    // Replaces the first of the 300 lines, so that the type is decided by an XML declaration and
    // not by a run of x.
    script.steps.front().text = "<?xml version=\"1.0\"?>\n";
    relay();
    EXPECT_EQ(22u + 299u * line.size(), request.output.size());
    EXPECT_STREQ("text/xml", request->content_type);
}

TEST_F(Relay, FailureBeforeAnythingWasSentIs502WithThePage)
{
    script.openFails = true;
    relay();
    EXPECT_EQ(HTTP_BAD_GATEWAY, request->status);
    EXPECT_STREQ("text/html", request->content_type);
    EXPECT_EQ(0u, request.output.find("<!DOCTYPE HTML"));
    EXPECT_EQ(
        "Failed to retrieve WSDL definition for service Calc: Failed to connect to 127.0.0.1 port 9: "
        "Connection refused",
        page_message());
    EXPECT_EQ(1, request.flushes);
    EXPECT_EQ(0, script.live);
    // The file was never opened, so it is destroyed without a Close.
    EXPECT_EQ(0, script.closes);
}

// An endpoint's WSDL: the generator's 404 (no service at the path) is the caller's to answer, every
// other failure is the 502 page; the service URL families pass no notFound and keep the page for a 404.
TEST_F(Relay, GeneratorsNotFoundIsLeftToTheCallerOnlyWhenItAsks)
{
    // Only a 404 together with a caller that asks is left to the caller. The 0 row is a failure
    // for which no status was reported, and the last row is a 404 without a notFound pointer.
    struct Case {
        long answered;
        bool asks;
        bool leftToCaller;
    } cases[] = {{404, true, true}, {500, true, false}, {0, true, false}, {404, false, false}};
    for (const Case& c : cases) {
        script = Script();
        script.openFails = true;
        script.answered = c.answered;
        FakeRequest r{"GET", "/orders/soap", "wsdl"};
        long answered = 0;
        vcWebTarget target;
        // The replayed open writes script.answered through this pointer, so the variable has to
        // outlive the call.
        target.answeredStatus = &answered;
        bool notFound = false;
        relay_wsdl_document(vtl::WideString(W16("http://h/")), &r.request, "/orders/soap", kReplayCalls, &target,
                            c.asks ? &notFound : nullptr);
        SCOPED_TRACE(c.answered);
        EXPECT_EQ(c.leftToCaller, notFound);
        // Left to the caller means untouched: no page and no changed status, so the caller can
        // still give an answer of its own.
        EXPECT_EQ(c.leftToCaller, r.output.empty());
        EXPECT_EQ(c.leftToCaller ? HTTP_OK : HTTP_BAD_GATEWAY, r->status);
        EXPECT_EQ(0, script.live);
    }
}

TEST_F(Relay, FailureAfterPartOfTheDocumentAppendsThePage)
{
    script.steps = {piece("<?xml version=\"1.0\"?>\n"),
                    piece("<definitions>\n"),
                    {Step::CoreFailure, "transfer failed: Operation timed out"}};
    relay();
    // Finding the whole sequence at position 0 shows that the pieces read before the failure are
    // kept, in order, with the page directly behind them.
    EXPECT_EQ(0u, request.output.find("<?xml version=\"1.0\"?>\n<definitions>\n<!DOCTYPE HTML"));
    EXPECT_EQ("Failed to retrieve WSDL definition for service Calc: transfer failed: Operation timed out",
              page_message());
    EXPECT_EQ(HTTP_BAD_GATEWAY, request->status);  // nothing had gone out yet
    EXPECT_EQ(1, request.flushes);
    EXPECT_EQ(0, script.live);
}

TEST_F(Relay, FailureAfterTheHeadersWentOutKeepsTheirStatus)
{
    // Stands for a response whose headers have already been sent. The status can no longer reach
    // the client, so it must stay as it was, while the page is still appended.
    request->sent_bodyct = 1;
    script.steps = {piece("<?xml version=\"1.0\"?>\n"), {Step::CoreFailure, "HTTP status 500"}};
    relay();
    EXPECT_EQ(HTTP_OK, request->status);
    EXPECT_EQ("Failed to retrieve WSDL definition for service Calc: HTTP status 500", page_message());
}

TEST_F(Relay, FailureThatIsNotACoreExceptionShowsOnlyTheName)
{
    for (Step::Kind kind : {Step::OtherFailure, Step::OutOfMemory}) {
        SetUp();
        FakeRequest r("GET", "/corvane/service/Calc", "wsdl");
        script.steps = {{kind, "boom"}};
        relay_wsdl_document(vtl::WideString(W16("http://h/")), &r.request, "A<b>", kReplayCalls);
        // The closing tag right after the name shows that "boom" stays out of the page, and A<b>
        // has to appear as A&lt;b&gt;.
        EXPECT_NE(std::string::npos,
                  r.output.find("<p>Message: Failed to retrive WSDL definition for service A&lt;b&gt;</p>"));
        EXPECT_EQ(HTTP_BAD_GATEWAY, r->status);
        EXPECT_EQ(1, r.flushes);
        EXPECT_EQ(0, script.live);
    }
}

TEST_F(Relay, FailureTextThatCannotBeNarrowedLeavesAsAnException)
{
    // The text is left empty because raise uses its own wide message for this kind.
    script.steps = {{Step::WideFailure, ""}};
    EXPECT_THROW(relay(), vtl::Exception);
    EXPECT_EQ("", request.output);
    EXPECT_EQ(0, request.flushes);
    // The exception leaves the relay before any page or flush, yet the file must still be
    // destroyed on the way out.
    EXPECT_EQ(0, script.live);
}

}  // namespace

namespace {

// A loopback port that nothing listens on (bound once, then released).
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port given to bind is 0 and the system picks a free one; getsockname then
    // reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A failure is recorded but does not end the function: the socket is still closed and a port
    // still returned. The socket never listens, which is why a connection to the port is refused.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no loopback port";
    close(fd);
    return ntohs(address.sin_port);
}

TEST(RetrieveWSDLDefinition, UnreachableGeneratorIs502WithTheReason)
{
    FakeRequest request("GET", "/corvane/service/Calc", "wsdl");
    std::string url =
        "http://127.0.0.1:" + std::to_string(closed_port()) + "/wsdl/protocol?style=doc-lit&protocol=Calc";
    vtl::WideString address(url.c_str());
    RetrieveWSDLDefinition(address, &request.request, "Calc");
    EXPECT_EQ(HTTP_BAD_GATEWAY, request->status);
    EXPECT_EQ(0u, request.output.find("<!DOCTYPE HTML"));
    const std::string shown = "<p>Message: Failed to retrieve WSDL definition for service Calc: ";
    size_t at = request.output.find(shown);
    // Has to stop the test here, as the next check uses the position as an index.
    ASSERT_NE(std::string::npos, at) << request.output;
    // The wording of the reason is left open. A '<' directly after the colon and blank would be
    // the closing tag, meaning an empty reason.
    EXPECT_NE('<', request.output[at + shown.size()]) << "the reason is missing";
    EXPECT_EQ(1, request.flushes);
}

}  // namespace
