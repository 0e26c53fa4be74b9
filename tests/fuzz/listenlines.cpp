// Listen port discovery over configuration files made from the input (httpd.conf and ssl.conf, split
// at the first 0xFF byte), against a reference reading of the same pieces: the first Listen line of
// httpd.conf, the last of ssl.conf, each trimmed; and the port taken from each Listen text, against a
// model of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "clientinstall/ListenPorts.h"
#include "clientinstall/ScriptText.h"

namespace {

std::string g_conf;

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "listenlines: %s\n", what);
        abort();
    }
}

void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write a configuration file");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The pieces as fgetws gives them (at most 1022 bytes, ending after a line feed), each cut at a zero.
std::vector<std::string> pieces(const std::string& bytes)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t n = 0;
        while (n < 1022 && i + n < bytes.size()) {
            ++n;
            if (bytes[i + n - 1] == '\n')
                break;
        }
        std::string piece = bytes.substr(i, n);
        i += n;
        out.push_back(piece.c_str());
    }
    return out;
}

bool white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0;
}

std::string trimmed(const std::string& text);

bool listenLine(const std::string& piece)
{
    if (piece.compare(0, 6, "Listen") != 0)
        return false;
    if (piece.size() == 6)
        return true;
    const char next = piece[6];
    return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '\v' || next == '\f';
}

std::string listenText(const std::string& piece)
{
    return trimmed(piece.substr(6));
}

std::string trimmed(const std::string& text)
{
    size_t a = 0, b = text.size();
    while (a < b && white(text[a]))
        ++a;
    while (b > a && white(text[b - 1]))
        --b;
    return text.substr(a, b - a);
}

void replaceEvery(std::string& text, const std::string& needle, const std::string& replacement)
{
    std::string out;
    size_t from = 0;
    for (size_t hit; (hit = text.find(needle, from)) != std::string::npos; from = hit + needle.size())
        out += text.substr(from, hit - from) + replacement;
    text = out + text.substr(from);
}

// The port of a Listen text, worked out another way than the module does: the first word, with every
// matched [...] pair blanked from the innermost out; what follows an unmatched '[' is inside an address
// that never closes; the port is what follows the last colon left.
std::string referencePort(const std::string& listen)
{
    const std::string word = listen.substr(0, listen.find_first_of(" \t\r\n\v\f"));
    std::string blanked = word;
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t close = blanked.find(']'); close != std::string::npos; close = blanked.find(']', close + 1)) {
            const size_t open = blanked.find_last_of("[]", close == 0 ? std::string::npos : close - 1);
            if (open != std::string::npos && close > 0 && blanked[open] == '[') {
                blanked.replace(open, close - open + 1, close - open + 1, '#');
                changed = true;
            }
        }
    }
    const size_t unmatched = blanked.find('[');
    const size_t colon = blanked.substr(0, unmatched).rfind(':');
    return colon == std::string::npos ? word : word.substr(colon + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char root[] = "/tmp/gsoap-fuzz-listen-XXXXXX";
    check(mkdtemp(root) != nullptr, "mkdtemp");
    setenv("VENTREL_HOME", root, 1);
    g_conf = std::string(root) + "/apache/conf";
    mkdir((std::string(root) + "/apache").c_str(), 0700);
    mkdir(g_conf.c_str(), 0700);
    writeFile(std::string(root) + "/ventrel.settings", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\xFF');
    const std::string httpd = input.substr(0, split);
    const std::string ssl = split == std::string::npos ? std::string() : input.substr(split + 1);
    writeFile(g_conf + "/httpd.conf", httpd);
    writeFile(g_conf + "/ssl.conf", ssl);

    std::string expectedHttp, expectedHttps;
    for (const std::string& piece : pieces(httpd))
        if (listenLine(piece)) {
            expectedHttp = listenText(piece);
            break;
        }
    for (const std::string& piece : pieces(ssl))
        if (listenLine(piece))
            expectedHttps = listenText(piece);

    vtl::NarrowString http, https;
    const bool found = FindListenPorts(http, https);
    const std::string gotHttp = http.c_str() ? http.c_str() : "";
    const std::string gotHttps = https.c_str() ? https.c_str() : "";
    check(gotHttp == expectedHttp, "HTTP Listen text");
    check(gotHttps == expectedHttps, "HTTPS Listen text");
    check(found == (!expectedHttp.empty() && !expectedHttps.empty()), "result of the discovery");

    for (const std::string& listen : {gotHttp, gotHttps, httpd.substr(0, 64)})
        check(clientinstall::port_of_listen_text(listen.c_str()) == referencePort(listen.c_str()),
              "port of a Listen text");

    // The script: each placeholder replaced in one left-to-right pass, the server's first.
    std::string script = ssl.substr(0, 256) + "%serverNamePort%|%locatorEndPoint%";
    const std::string host = std::string(httpd.substr(0, 32).c_str());
    std::string expected = script;
    replaceEvery(expected, "%serverNamePort%", trimmed(host + ":" + referencePort(gotHttp)));
    replaceEvery(expected, "%locatorEndPoint%", "https://" + host + ":" + referencePort(gotHttps) + "/corvane/locator");
    clientinstall::fill_install_script(script, host.c_str(), gotHttp.c_str(), gotHttps.c_str());
    check(script == expected, "install script text");
    return 0;
}
