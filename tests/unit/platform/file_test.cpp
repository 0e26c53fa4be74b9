// vcFile on local files and on web addresses served by a loopback server inside the test: lines and
// full buffers, streaming, error statuses, refused connections and time-outs; also the directories
// and settings that vccore reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "loopback_server.h"
#include "platform/vccore.h"

using helpers::u16;
using helpers::w;
using helpers::widened;

namespace {

// Collects what ReadString delivers until the end of the file. The capacity counts the terminating
// zero, so the default of 3000 gives pieces of at most 2999 characters. Calls that deliver nothing
// leave no entry in the result.
std::vector<std::string> readPieces(vcFile& file, int capacity = 3000)
{
    std::vector<std::string> pieces;
    std::vector<char> buffer(static_cast<size_t>(capacity));
    // The guard keeps a file that never reports its end from hanging the test; the caller's
    // comparison then fails on the pieces collected so far.
    for (int guard = 0; !file.AtEOF() && guard < 100000; ++guard) {
        // A call that leaves count untouched is noticed, since -1 converted to size_t matches no
        // string length.
        int count = -1;
        file.ReadString(buffer.data(), capacity, count);
        // Holds for text without zero bytes; binary content has to go through readAll, which
        // relies on the returned length alone.
        EXPECT_EQ(strlen(buffer.data()), static_cast<size_t>(count));
        if (count > 0)
            pieces.emplace_back(buffer.data(), static_cast<size_t>(count));
    }
    return pieces;
}

// Reads through Read instead of ReadString and appends by the returned count, so zero bytes and
// line ends come through as they are. An exception from Read passes on to the test.
std::string readAll(vcFile& file)
{
    std::string out;
    char buffer[1024];
    while (!file.AtEOF()) {
        int n = file.Read(buffer, 1023);
        EXPECT_LE(n, 1023);
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// A loopback port that nothing listens on.
int closedPort()
{
    // Binding with sin_port left at zero makes the kernel pick a free port. As listen is never
    // called and the socket is closed again, a connection to that number is refused. TlsPeer uses
    // the same function to find a port for its own server.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // The chosen port is known only after bind, so it is read back here, in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The exception's text is in 16-bit units; narrowing it to bytes lets the tests search it with
// std::string::find and print it. Units above 0xFF would lose their upper half.
std::string exceptionText(const vtl::Exception& e)
{
    return helpers::bytesOf(u16(e.what()));
}

}  // namespace

// googletest builds a new fixture for every test, so each one starts with its own empty root and
// leaves no files for the next.
class LocalFiles : public ::testing::Test {
protected:
    helpers::TempHome home;
    std::string path(const std::string& name) { return home.path() + "/" + name; }
    std::u16string wpath(const std::string& name) { return widened(path(name)); }
};

TEST_F(LocalFiles, ReadStringGivesLinesFullBuffersAndTheLastPiece)
{
    // Longer than one 3000-character buffer, so this line has to be split across two reads.
    std::string long_line(5000, 'x');
    helpers::writeFile(path("t.txt"), "a\nbb\r\n\n" + long_line + "\nend");
    vcFile file;
    ASSERT_TRUE(file.Open(w(wpath("t.txt")), 1, vcFileInterface::Bytes, true));
    // Line ends stay in the pieces, "\r\n" included, and an empty line is a piece of its own. The
    // long line has 5001 characters with its newline: the first read takes 2999, the second the
    // remaining 2001 and the newline. The last piece has no newline to end it.
    std::vector<std::string> expected = {"a\n", "bb\r\n", "\n", std::string(2999, 'x'), std::string(2001, 'x') + "\n",
                                         "end"};
    EXPECT_EQ(readPieces(file), expected);
    EXPECT_TRUE(file.AtEOF());
    // Filled beforehand, so that an empty string afterwards proves the call wrote the terminator.
    char buffer[8] = "junk";
    int count = -1;
    file.ReadString(buffer, sizeof buffer, count);  // after the end: nothing, and a terminated buffer
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(buffer, "");
    // A closed file still reports its end, so a loop over AtEOF stops instead of reading from
    // nothing.
    file.Close();
    EXPECT_TRUE(file.AtEOF());
}

TEST_F(LocalFiles, ReadGivesEveryByteInPiecesOfAtMostTheLimit)
{
    // Cycling through all 256 values puts line feeds and carriage returns among the bytes as well,
    // so any newline translation would change the result. 5000 bytes need at least five reads of
    // 1023.
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes.push_back(static_cast<char>(i % 256));  // zero bytes included
    helpers::writeFile(path("b.bin"), bytes);
    vcFile file;
    ASSERT_TRUE(file.Open(w(wpath("b.bin")), 1, vcFileInterface::Bytes, true));
    EXPECT_EQ(readAll(file), bytes);
    EXPECT_EQ(file.Read(nullptr, 10), 0);

    // An empty file is a success with nothing to read: Open returns true and AtEOF holds before
    // the first read.
    helpers::writeFile(path("empty"), "");
    vcFile empty;
    ASSERT_TRUE(empty.Open(w(wpath("empty")), 1, vcFileInterface::Bytes, true));
    EXPECT_TRUE(empty.AtEOF());
}

TEST_F(LocalFiles, WhatCannotBeOpened)
{
    mkdir(path("folder").c_str(), 0755);
    // 0x100 is the first unit that does not fit in one byte, so this path has no byte form to look
    // up.
    const std::u16string wide_unit = widened(path("x")) + u"\u0100";
    struct Case {
        std::u16string path;
        int mode;
    } cases[] = {{wpath("missing"), 1}, {wpath("folder"), 1}, {u"", 1}, {wide_unit, 1}, {u"/dev/null", 1}};
    // Local failures are reported by a false return, whereas a failed web address throws. The
    // device /dev/null exists and is refused all the same. CanOpen has to agree with Open in each
    // case, and a file that failed to open counts as being at its end.
    for (const auto& c : cases) {
        vcFile file;
        EXPECT_FALSE(file.Open(w(c.path), c.mode, vcFileInterface::Bytes, true)) << helpers::bytesOf(c.path);
        EXPECT_TRUE(file.AtEOF());
        EXPECT_FALSE(vcFile::CanOpen(w(c.path), 1));
    }
    // The file exists and mode 1 would read it, which leaves the mode as the sole reason for the
    // refusal.
    helpers::writeFile(path("present"), "x");
    vcFile file;
    EXPECT_FALSE(file.Open(w(wpath("present")), 2, vcFileInterface::Bytes, true));  // only mode 1 reads
    EXPECT_FALSE(vcFile::CanOpen(w(wpath("present")), 2));
    EXPECT_FALSE(file.Open(nullptr, 1, 2, true));
}

TEST_F(LocalFiles, CanOpenAndDelete)
{
    helpers::writeFile(path("log"), "line\n");
    EXPECT_TRUE(vcFile::CanOpen(w(wpath("log")), 1));
    // The result tells whether something was removed: the first call succeeds, the second finds no
    // file and returns false.
    EXPECT_TRUE(vcFile::Delete(w(wpath("log"))));
    EXPECT_FALSE(helpers::exists(path("log")));
    EXPECT_FALSE(vcFile::CanOpen(w(wpath("log")), 1));
    EXPECT_FALSE(vcFile::Delete(w(wpath("log"))));  // absent
    // A directory is neither removed nor reported as deleted, and a web address is turned down in
    // the same way, by returning false.
    mkdir(path("folder").c_str(), 0755);
    EXPECT_FALSE(vcFile::Delete(w(wpath("folder"))));
    EXPECT_FALSE(vcFile::Delete(W16("http://127.0.0.1/x")));
}

TEST_F(LocalFiles, ReopeningClosesTheFormerFile)
{
    helpers::writeFile(path("one"), "first\n");
    helpers::writeFile(path("two"), "second\n");
    vcFile file;
    ASSERT_TRUE(file.Open(w(wpath("one")), 1, 2, true));
    // Opened without a Close in between. Nothing of the first file may remain buffered, so the
    // pieces below hold the second file's line alone.
    ASSERT_TRUE(file.Open(w(wpath("two")), 1, 2, true));
    EXPECT_EQ(readPieces(file), std::vector<std::string>{"second\n"});
}

// --- web addresses -------------------------------------------------------------------------------

class WebAddresses : public ::testing::Test {
protected:
    // Short limits keep the failure tests quick; tests that need more time write their own
    // settings. Declared before the server, the home is destroyed after it, when the server's
    // threads have already been joined.
    helpers::TempHome home{helpers::Settings{{"COR_HTTP_CONNECT_TIMEOUT_MS", "1000"}, {"COR_HTTP_TIMEOUT_MS", "700"}}};
    helpers::LoopbackServer server;
    std::u16string address(const std::string& path) { return widened(server.url(path)); }
};

TEST_F(WebAddresses, BodyArrivesAsItIsSentAndTheLoopEnds)
{
    // The second half is sent only once the reader has the first line: a reader that waited for the
    // whole document would never see it (the gate opens after 5 s at the latest, and fails the test).
    std::atomic<bool> gate_timed_out{false};
    // The handler runs on a server thread while the test reads, and captures the test's locals by
    // reference.
    server.on("/wsdl", [&](helpers::LoopbackServer::Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk sizes are hexadecimal: 16 stands for 22 bytes, the 21 characters of the XML
        // declaration and its newline.
        c.send("16\r\n<?xml version=\"1.0\"?>\n\r\n");
        if (!server.waitForRelease(std::chrono::seconds(5)))
            gate_timed_out = true;
        // This chunk's 13 bytes end without a newline, which comes as the first of the next
        // chunk's 15. ReadString therefore has to join two chunks to give the line
        // "<definitions>\n".
        c.send("d\r\n<definitions>\r\n");
        c.send("f\r\n\n</definitions>\r\n0\r\n\r\n");
    });
    // Longer than the gate's 5 seconds, so a reader that waits for too much shows up in the flag
    // and not as a time-out. Writing replaces the whole settings file, the fixture's connect limit
    // included.
    home.write({{"COR_HTTP_TIMEOUT_MS", "10000"}});
    vcFile file;
    ASSERT_TRUE(file.Open(w(address("/wsdl")), 1, vcFileInterface::Bytes, true));
    char buffer[3000];
    int count = 0;
    file.ReadString(buffer, sizeof buffer, count);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "<?xml version=\"1.0\"?>\n");
    // Must come after the first line was read; opened earlier, the gate would prove nothing about
    // streaming.
    server.release();
    EXPECT_EQ(readPieces(file), (std::vector<std::string>{"<definitions>\n", "</definitions>"}));
    // The handler sets the flag before it sends the last chunks, so its value is settled once the
    // reader has seen the end.
    EXPECT_FALSE(gate_timed_out);
    EXPECT_TRUE(file.AtEOF());
}

TEST_F(WebAddresses, LargeBodyInFullBuffersAndByRead)
{
    // With its newline the body has 200001 bytes. At 2999 a piece that makes 66 full pieces and a
    // last one of 2067, hence the 67 expected below.
    std::string body(200000, 'w');
    body += "\n";
    server.on("/big",
              [&](helpers::LoopbackServer::Connection& c) { c.send(helpers::LoopbackServer::answer(200, body)); });
    home.write({{"COR_HTTP_TIMEOUT_MS", "10000"}});
    vcFile pieces;
    pieces.Open(w(address("/big")), 1, 2, true);
    auto got = readPieces(pieces);
    ASSERT_EQ(got.size(), 200001u / 2999 + 1);
    EXPECT_EQ(got.front().size(), 2999u);
    std::string joined;
    for (auto& piece : got)
        joined += piece;
    EXPECT_EQ(joined, body);
    // A second request for the same address, read by count this time; both ways must give the same
    // bytes.
    vcFile bytes;
    bytes.Open(w(address("/big")), 1, 2, true);
    EXPECT_EQ(readAll(bytes), body);
}

TEST_F(WebAddresses, EmptyBodyEndsAtOnce)
{
    server.on("/empty",
              [](helpers::LoopbackServer::Connection& c) { c.send(helpers::LoopbackServer::answer(204, "")); });
    vcFile file;
    // A successful status without a body is not a failure: Open returns true and the first AtEOF
    // ends the loop.
    EXPECT_TRUE(file.Open(w(address("/empty")), 1, 2, true));
    EXPECT_TRUE(readPieces(file).empty());
}

TEST_F(WebAddresses, FailuresBeforeTheBodyThrowAtOpenNamingTheirCause)
{
    server.on("/404",
              [](helpers::LoopbackServer::Connection& c) { c.send(helpers::LoopbackServer::answer(404, "gone\n")); });
    server.on("/500",
              [](helpers::LoopbackServer::Connection& c) { c.send(helpers::LoopbackServer::answer(500, "oops\n")); });
    server.on("/moved", [&](helpers::LoopbackServer::Connection& c) {
        // The redirect points at a path with a handler of its own, so a client that followed it
        // would report status 404 and raise the request count.
        c.send(helpers::LoopbackServer::answer(302, "", "Location: " + server.url("/404") + "\r\n"));
    });
    // Takes the request and sends nothing for 3 seconds, well past the fixture's limit of 700 ms,
    // so the client has to give up first.
    server.on("/silent", [&](helpers::LoopbackServer::Connection&) { server.waitForRelease(std::chrono::seconds(3)); });
    struct Case {
        std::u16string address;
        std::string reason;
    } cases[] = {
        {address("/404"), "HTTP status 404"},
        {address("/500"), "HTTP status 500"},
        {address("/moved"), "HTTP status 302"},  // not followed
        {address("/silent"), "timed out"},
        {widened("http://127.0.0.1:" + std::to_string(closedPort()) + "/x"), "onnect"},
    };
    // The reason for the closed port is matched as "onnect" to accept either case of the first
    // letter. Whatever the reason, the message must also contain the full address, so that a log
    // entry shows which request failed.
    for (const auto& c : cases) {
        vcFile file;
        auto start = std::chrono::steady_clock::now();
        try {
            // Not wrapped in EXPECT_THROW because the message is examined; the line after it
            // records a failure if nothing was thrown.
            file.Open(w(c.address), 1, 2, true);
            ADD_FAILURE() << helpers::bytesOf(c.address) << " opened";
        } catch (const vtl::Exception& e) {
            std::string text = exceptionText(e);
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_NE(text.find(helpers::bytesOf(c.address)), std::string::npos) << text;
        }
        // The silent handler gives up after 3 seconds, so staying below that shows that the
        // client's own limit ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(file.AtEOF());
    }
    // One request each for /404, /500, /moved and /silent; the refused connection never reaches
    // this server.
    EXPECT_EQ(server.requests(), 4);  // the redirect's target was never asked for
}

TEST_F(WebAddresses, StallAfterPartOfTheBodyThrowsAfterWhatCameBefore)
{
    server.on("/stall", [&](helpers::LoopbackServer::Connection& c) {
        // Announces 1000 bytes and sends 18, then falls silent with the connection still open.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst line\npartial");
        server.waitForRelease(std::chrono::seconds(3));
    });
    vcFile file;
    ASSERT_TRUE(file.Open(w(address("/stall")), 1, 2, true));
    std::vector<std::string> pieces;
    char buffer[3000];
    auto start = std::chrono::steady_clock::now();
    try {
        // The exception is expected from inside this loop. The incomplete line "partial" has to be
        // handed over first, or the caller would lose data that did arrive.
        for (int guard = 0; !file.AtEOF() && guard < 1000; ++guard) {
            int count = 0;
            file.ReadString(buffer, sizeof buffer, count);
            if (count)
                pieces.emplace_back(buffer, static_cast<size_t>(count));
        }
        ADD_FAILURE() << "the stalled transfer ended without an exception";
    } catch (const vtl::Exception& e) {
        EXPECT_NE(exceptionText(e).find("timed out"), std::string::npos) << exceptionText(e);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(pieces, (std::vector<std::string>{"first line\n", "partial"}));
    EXPECT_TRUE(file.AtEOF());  // thrown once: the caller's loop can end
    server.release();
}

TEST_F(WebAddresses, ConnectionCutShortIsAFailureNotTheEnd)
{
    server.on("/short", [](helpers::LoopbackServer::Connection& c) {
        // 9 of the announced 100 bytes, after which the server ends its side. The announced length
        // is what tells this apart from a complete body.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this");
    });
    vcFile file;
    ASSERT_TRUE(file.Open(w(address("/short")), 1, 2, true));
    char buffer[100];
    std::string got;
    // When Read throws, append is not reached, so got keeps what earlier calls returned. That is
    // how the test sees that the 9 bytes came before the exception.
    EXPECT_THROW(
        {
            while (!file.AtEOF())
                got.append(buffer, static_cast<size_t>(file.Read(buffer, 99)));
        },
        vtl::Exception);
    EXPECT_EQ(got, "only this");
}

TEST_F(WebAddresses, OtherSchemesAreNotFetched)
{
    vcFile file;
    EXPECT_FALSE(file.Open(W16("ftp://127.0.0.1/x"), 1, 2, true));  // a (missing) local path, never a transfer
    EXPECT_FALSE(file.Open(W16("file:///etc/hostname"), 1, 2, true));
    // CanOpen answers false for a web address without asking the server, as the request count
    // below confirms.
    EXPECT_FALSE(vcFile::CanOpen(w(address("/x")), 1));
    EXPECT_EQ(server.requests(), 0);
}

// --- web addresses of this server itself: where they connect, what they send, whom they trust --------

TEST_F(WebAddresses, TargetSendsTheConnectionToItsAddressWithTheHostAndHeaderOfTheAddress)
{
    server.on("/t",
              [](helpers::LoopbackServer::Connection& c) { c.send(helpers::LoopbackServer::answer(200, "ok\n")); });
    // The target changes where the connection goes, while the address passed to Open still decides
    // the path and the Host header.
    vcWebTarget target;
    target.connectAddress = "127.0.0.1";
    target.connectPort = static_cast<unsigned>(server.port());
    target.header = "Forwarded: host=\"soap.example.com\";proto=https";
    vcFile file;
    // The host does not resolve and port 1 has no listener: only the target is ever connected to.
    ASSERT_TRUE(file.Open(W16("http://soap.host.invalid:1/t"), 1, 2, true, &target));
    EXPECT_EQ(readPieces(file), std::vector<std::string>{"ok\n"});
    std::string request = server.lastRequest();
    EXPECT_NE(std::string::npos, request.find("\r\nHost: soap.host.invalid:1\r\n")) << request;
    // Searched without a closing line break because lastRequest cuts the head off before the blank
    // line, and this header may be the last one.
    EXPECT_NE(std::string::npos, request.find("\r\nForwarded: host=\"soap.example.com\";proto=https")) << request;
}

TEST_F(WebAddresses, TargetThatIsNoAddressIsRefusedBeforeAnyConnection)
{
    // An empty text, a host name, an address with a port and a bracketed IPv6 address: the field
    // takes a bare numeric address, and the port has its own field.
    for (const char* bad : {"", "localhost", "127.0.0.1:80", "[::1]"}) {
        vcWebTarget target;
        target.connectAddress = bad;
        target.connectPort = static_cast<unsigned>(server.port());
        vcFile file;
        EXPECT_THROW(file.Open(w(address("/t")), 1, 2, true, &target), vtl::Exception) << bad;
    }
    // A target whose port was not set is refused as well, instead of falling back to the port in
    // the address.
    vcWebTarget noPort;
    noPort.connectAddress = "127.0.0.1";
    vcFile file;
    EXPECT_THROW(file.Open(w(address("/t")), 1, 2, true, &noPort), vtl::Exception);
    // The server counts a request before it looks for a handler, so a connection for the
    // unregistered /t would show here.
    EXPECT_EQ(server.requests(), 0);
}

namespace {

// openssl s_server on a loopback port with a fresh self-signed certificate, answering GET with a page.
class TlsPeer {
public:
    // Prepares everything the server program needs before starting it: a private directory, the
    // certificate and key in it, and a free port. It then waits until a connection succeeds, so
    // that a test's first request does not meet a closed port.
    TlsPeer()
    {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tls-peer-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made ? made : "";
        pin_ = helpers::makeCertificate(dir_);
        port_ = closedPort();
        std::string accept = "127.0.0.1:" + std::to_string(port_);
        std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
        const char* argv[] = {"openssl", "s_server",   "-quiet", "-www",      "-accept", accept.c_str(),
                              "-cert",   cert.c_str(), "-key",   key.c_str(), nullptr};
        // The program is looked up in PATH. A pid of zero stands for no child, which skips the
        // wait below as well as the kill in the destructor.
        if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            pid_ = 0;
        for (int i = 0; i < 200 && pid_ != 0; ++i) {  // until it listens (at most 10 s)
            // A new socket for each attempt, because one whose connect has failed cannot portably
            // be used again.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~TlsPeer()
    {
        if (pid_ != 0) {
            // waitpid follows the signal so that the child is gone, and leaves no zombie, before
            // its directory is removed.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // The command runs only for a directory that mkdtemp made; an empty dir_ after a failure
        // does not match the prefix.
        if (dir_.rfind("/tmp/tls-peer-", 0) == 0)
            helpers::commandOutput("rm -rf '" + dir_ + "'");
    }
    // The prefix "sha256//" has 8 characters, so a longer pin holds a hash. makeCertificate
    // returns an empty text when it could not produce one.
    bool running() const { return pid_ != 0 && pin_.size() > 8; }
    unsigned port() const { return static_cast<unsigned>(port_); }
    const std::string& pin() const { return pin_; }

private:
    std::string dir_, pin_;
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace

TEST(WebTargets, TlsPeerIsAcceptedOnlyWithThePinnedKey)
{
    helpers::TempHome home{helpers::Settings{{"COR_HTTP_CONNECT_TIMEOUT_MS", "2000"}, {"COR_HTTP_TIMEOUT_MS", "5000"}}};
    TlsPeer peer;
    ASSERT_TRUE(peer.running());
    // The certificate is issued to "peer", so this host name does not match it, and the target
    // below sends the connection to the loopback address.
    std::u16string address = widened("https://soap.example.com:" + std::to_string(peer.port()) + "/");
    vcWebTarget target;
    target.connectAddress = "127.0.0.1";
    target.connectPort = peer.port();

    // The right key: accepted, though no authority signed the certificate and its name is another.
    target.pinnedPublicKey = peer.pin().c_str();
    vcFile pinned;
    ASSERT_TRUE(pinned.Open(w(address), 1, 2, true, &target));
    EXPECT_NE(std::string::npos, readAll(pinned).find("s_server")) << "the peer's page";

    // Another key: refused before anything is sent.
    std::string other = "sha256//" + std::string(43, 'A') + "=";
    target.pinnedPublicKey = other.c_str();
    vcFile mismatched;
    try {
        mismatched.Open(w(address), 1, 2, true, &target);
        ADD_FAILURE() << "a peer with another key was read";
    } catch (const vtl::Exception& e) {
        // The message has to name the pin; any other failure to connect would throw too, and would
        // prove nothing here.
        EXPECT_NE(std::string::npos, exceptionText(e).find("pinned")) << exceptionText(e);
    }

    // No pin: the ordinary checks, which a self-signed certificate fails.
    target.pinnedPublicKey = nullptr;
    vcFile unpinned;
    EXPECT_THROW(unpinned.Open(w(address), 1, 2, true, &target), vtl::Exception);
}

// --- directories and settings --------------------------------------------------------------------

TEST(Installation, DirectoriesAndSettings)
{
    helpers::TempHome home(helpers::Settings{{"COR_MAXCPUS", "2"}, {"EMPTY", ""}, {"COR_DIR_5", "/srv/x//"}});
    // Replaces the file that TempHome wrote, without TempHome::write and its reload, so the
    // lookups below have to notice the new content themselves.
    helpers::writeFile(home.path() + "/ventrel.settings",
                       "# comment=1\nCOR_MAXCPUS = 2 \nEMPTY=\nCOR_DIR_5=/srv/x//\n  SPACED  =  a b  \nNOEQUALS\n"
                       "TWICE=1\nTWICE=2\nURL=http://h/p?a=b#c\r\n");
    // Names and values lose the blanks around them, and the last of two equal names wins. A line
    // is split at its first "=", so the URL keeps its later "=" and "#", while the carriage return
    // at its end goes. A comment line is no parameter even with an "=" in it, nor is a line
    // without one.
    struct Case {
        const char16_t* name;
        bool found;
        std::u16string value;
    } cases[] = {{u"COR_MAXCPUS", true, u"2"},        {u"EMPTY", true, u""},
                 {u"SPACED", true, u"a b"},           {u"TWICE", true, u"2"},
                 {u"URL", true, u"http://h/p?a=b#c"}, {u"NOEQUALS", false, u"preset"},
                 {u"# comment", false, u"preset"},    {u"ABSENT", false, u"preset"}};
    for (const auto& c : cases) {
        // Filled beforehand to tell two outcomes apart: an absent name leaves "preset" in place,
        // an empty setting replaces it with an empty text.
        vtl::WideString value(W16("preset"));
        EXPECT_EQ(vcServerConfig::GetParameter(reinterpret_cast<const wchar16*>(c.name), value, 0), c.found)
            << helpers::bytesOf(c.name);
        EXPECT_EQ(u16(value.c_str()), c.value) << helpers::bytesOf(c.name);
    }
    // Directory 0 is the root itself. Directory 8 has no COR_DIR_8 setting yet and falls back to a
    // folder below the root, while 5 comes from COR_DIR_5 with both trailing slashes removed.
    EXPECT_EQ(u16(vcCorDir::GetDirectory(0).c_str()), widened(home.path()));
    EXPECT_EQ(u16(vcCorDir::GetDirectory(8).c_str()), widened(home.path() + "/apache"));
    EXPECT_EQ(u16(vcCorDir::GetDirectory(5).c_str()), u"/srv/x");
    EXPECT_EQ(u16(PATHSEP), u"/");

    // A changed file is read again.
    helpers::writeFile(home.path() + "/ventrel.settings", "COR_MAXCPUS=7\nCOR_DIR_8=/elsewhere/\n");
    vtl::WideString value;
    EXPECT_TRUE(vcServerConfig::GetParameter(W16("COR_MAXCPUS"), value, 0));
    EXPECT_EQ(u16(value.c_str()), u"7");
    EXPECT_EQ(u16(vcCorDir::GetDirectory(8).c_str()), u"/elsewhere");
    // With the file gone the lookup fails; the 7 read a moment ago must not be served from memory.
    unlink((home.path() + "/ventrel.settings").c_str());
    EXPECT_FALSE(vcServerConfig::GetParameter(W16("COR_MAXCPUS"), value, 0));
}

TEST(Installation, WithoutVentrelHomeTheCurrentDirectoryIsTheRoot)
{
    helpers::TempHome home;  // puts VENTREL_HOME back afterwards
    unsetenv("VENTREL_HOME");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(u16(vcCorDir::GetDirectory(0).c_str()), widened(cwd));
    // An empty variable counts like an unset one: the directory below is again built on the
    // current directory.
    setenv("VENTREL_HOME", "", 1);
    EXPECT_EQ(u16(vcCorDir::GetDirectory(8).c_str()), widened(std::string(cwd) + "/apache"));
}

TEST(Installation, ErrorLogLocationCallsAreCounted)
{
    // The counter is shared by the whole process, so calls made by earlier tests have to be
    // cleared first.
    platform_testing::resetVccore();
    vcFile::setErrorLogLocation(W16("apache_error.log"));
    // The same location again still counts, as calls are counted and not distinct names.
    vcFile::setErrorLogLocation(W16("apache_error.log"));
    EXPECT_EQ(vcFile::errorLogLocationCalls(), 2);
    platform_testing::resetVccore();
    EXPECT_EQ(vcFile::errorLogLocationCalls(), 0);
}
