// The request-header feed of the first receive call, over request headers, a URI, a host name and
// connection addresses of any length. Checks which headers reach gSOAP's parser (and in what order),
// what the fixed-width address fields hold (the whole text, or empty when it does not fit), and that
// no byte of the context block outside those fields changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <apr_strings.h>

#include "doubles/httpd_doubles.h"
#include "context/ContextBlock.h"
#include "soap/RequestReceive.h"
#include "soap/TransportCallbacks.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "headerfeed: %s\n", what);
        abort();
    }
}

std::vector<std::pair<std::string, std::string>> g_parsed;

int recordHeader(struct soap*, const char* name, const char* value)
{
    g_parsed.emplace_back(name, value ? value : "<null>");
    return 0;
}

bool foldedEquals(const std::string& a, const char* b)
{
    if (a.size() != strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// A header name from the ones the feed knows, in any letter case, or some other text.
std::string consumeName(FuzzedDataProvider& in)
{
    static const char* const known[] = {"SOAPAction", "Content-Type", "Status",          "Content-Length", "Cookie",
                                        "Host",       "User-Agent",   "X-Forwarded-For", "Content-Typ",    "Hostx"};
    std::string name;
    if (in.ConsumeIntegral<uint8_t>() < 220) {
        name = known[in.ConsumeIntegralInRange<size_t>(0, sizeof known / sizeof known[0] - 1)];
        for (char& c : name)
            if (in.ConsumeIntegral<uint8_t>() < 64)
                c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 0x20 : ((c >= 'A' && c <= 'Z') ? c + 0x20 : c));
    } else {
        name = in.ConsumeRandomLengthString(20);
    }
    return std::string(name.c_str());
}

// A text of a length around the fields' size, now and then.
std::string consumeValue(FuzzedDataProvider& in)
{
    std::string value = in.ConsumeRandomLengthString(64);
    if (in.ConsumeIntegral<uint8_t>() < 40)
        value.append(in.ConsumeIntegralInRange<size_t>(990, 1030), 'h');
    return std::string(value.c_str());
}

template <size_t N>
void checkField(const char (&field)[N], const std::string& whole, const char* what)
{
    check(memchr(field, 0, N) != nullptr, what);
    if (whole.size() >= N)
        check(field[0] == 0, what);
    else
        check(whole == field, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const char* const paths[] = {"/corvane/soap", "/corvane/locator", "/CORVANE/Locator", "/corvane/locator/x"};
    std::string path = in.ConsumeBool() ? paths[in.ConsumeIntegralInRange<int>(0, 3)] : consumeValue(in);
    if (path.empty())
        path = "/";
    doubles::FakeRequest fake("POST", path.c_str());
    request_rec* r = &fake.request;
    const bool nullUri = in.ConsumeIntegral<uint8_t>() < 16;
    if (nullUri)
        r->uri = nullptr;
    const std::string hostname = consumeValue(in);
    r->hostname = apr_pstrdup(r->pool, hostname.c_str());
    const std::string localIp = in.ConsumeRandomLengthString(40), clientIp = in.ConsumeRandomLengthString(40);
    fake.connection.local_ip = apr_pstrdup(r->pool, localIp.c_str());
    fake.connection.client_ip = apr_pstrdup(r->pool, clientIp.c_str());
    fake.server_port = in.ConsumeBool() ? 0 : in.ConsumeIntegral<apr_port_t>();
    fake.server.port = in.ConsumeIntegral<apr_port_t>();

    std::vector<std::pair<std::string, std::string>> headers;
    const int count = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < count; ++i) {
        std::string name = consumeName(in);
        std::string value = consumeValue(in);
        apr_table_add(r->headers_in, name.c_str(), value.c_str());
        headers.emplace_back(name, value);
    }

    // A block filled with a pattern, so that any byte written outside the expected fields shows.
    // The block is leased as the module leases it (the callbacks answer no other); its frame holds the
    // layout, and the pattern covers the block after it.
    ContextBlockLease lease(r, module_context_layout());
    SoapContextBlock* block = lease.block();
    memset(static_cast<void*>(block), 0xA5, sizeof(SoapContextBlock));
    const unsigned char* start = reinterpret_cast<const unsigned char*>(block);
    const auto snapshot = [start] { return std::vector<unsigned char>(start, start + sizeof(SoapContextBlock)); };
    struct soap* soap = &block->soap;
    soap->fparsehdr = recordHeader;
    RequestBinding binding = {};
    install_soap_callbacks(r, &binding, block);
    const std::vector<unsigned char> before = snapshot();

    g_parsed.clear();
    char buffer[64];
    check(frecv(soap, buffer, sizeof buffer) == 0, "a request without a body gave bytes");
    check(binding.headers_fed == 1, "headers not marked as fed");

    // Which headers gSOAP's parser saw, in table order.
    const bool locator = foldedEquals(path, "/corvane/locator");
    std::vector<std::pair<std::string, std::string>> expected;
    const std::pair<std::string, std::string>* host = nullptr;
    for (const auto& h : headers) {
        const char* n = h.first.c_str();
        if (foldedEquals(n, "SOAPAction") || foldedEquals(n, "Content-Type") || foldedEquals(n, "Status") ||
            foldedEquals(n, "Content-Length") || (foldedEquals(n, "Cookie") && locator))
            expected.push_back(h);
        else if (foldedEquals(n, "Host"))
            host = &h;
    }
    check(g_parsed == expected, "headers fed to gSOAP's parser");

    // The address fields: written from the last Host header, each whole or empty.
    std::vector<std::pair<size_t, size_t>> written;
    auto mark = [&](const void* field, size_t n) {
        written.emplace_back(static_cast<const unsigned char*>(field) - start, n);
    };
    if (host != nullptr) {
        const std::string uri = nullUri ? "" : path;
        checkField(soap->endpoint, "http://" + host->second + uri, "endpoint field");
        checkField(soap->path, uri, "path field");
        checkField(soap->host, hostname, "host field");
        checkField(block->server_ip, localIp.c_str(), "server_ip field");
        checkField(block->client_ip, clientIp.c_str(), "client_ip field");
        check(soap->port == (fake.server_port != 0 ? fake.server_port : fake.server.port), "port field");
        mark(soap->endpoint, sizeof soap->endpoint);
        mark(soap->path, sizeof soap->path);
        mark(soap->host, sizeof soap->host);
        mark(&soap->port, sizeof soap->port);
        mark(block->server_ip, sizeof block->server_ip);
        mark(block->client_ip, sizeof block->client_ip);
    }
    std::vector<unsigned char> after = snapshot();
    for (const auto& field : written)
        for (size_t i = 0; i < field.second; ++i)
            after[field.first + i] = before[field.first + i];
    check(after == before, "the feed wrote outside its fields");

    // The headers go to gSOAP once: a second receive call feeds nothing.
    g_parsed.clear();
    check(frecv(soap, buffer, sizeof buffer) == 0 && g_parsed.empty(), "headers fed twice");
    return 0;
}
