// From a service path to the WSDL generator's address: the five families, the sync segment, the
// service name's conversion and encoding, the host and port of the connection's local end, and the
// failure lines of a name that is not UTF-8.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vtlCore.h"
#include "tests/unit/doubles/httpd_doubles.h"
#include "tests/unit/wsdl/wsdl_test_support.h"
#include "wsdl/DelegateAddress.h"

using doubles::FakeRequest;
using wsdltest::bytes;

namespace {

struct FamilyCase {
    WsdlFamily family;
    const char* prefix;  // as the router matched it
    const char* path;
    const char* address;  // after "http://127.0.0.1:8080"
};

void PrintTo(const FamilyCase& c, std::ostream* os)
{
    *os << c.path;
}

// The address a family's step would fetch for path, on a connection that arrived at 127.0.0.1:8080.
std::string delegate_address(WsdlFamily family, const char* prefix, const char* path)
{
    FakeRequest request("GET", path, "wsdl");
    wsdltest::set_local_end(request, "127.0.0.1", 8080);
    vtl::NarrowString copy(path);
    WsdlRequestPlan plan = plan_wsdl_request(family, copy, static_cast<uint32_t>(strlen(prefix)));
    vtl::WideString converted;
    Apache2GSoapModule::ConvertServiceName(converted, plan.service_name.c_str());
    vtl::WideString address =
        compose_delegate_url(plan.sync, plan.style, &request.request, converted, plan.protocol_list, plan.ws_security);
    return bytes(address.c_str());
}

class DelegateAddress : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(DelegateAddress, ComposedFromThePath)
{
    const FamilyCase& c = GetParam();
    EXPECT_EQ(std::string("http://127.0.0.1:8080") + c.address, delegate_address(c.family, c.prefix, c.path));
}

const char* const kServiceM = "/corvane/service/m/";
const char* const kService = "/corvane/service/";
const char* const kXServiceM = "/corvane/xservice/m/";
const char* const kXService = "/corvane/xservice/";
const char* const kProtocol = "/corvane/protocol";

INSTANTIATE_TEST_SUITE_P(
    Families, DelegateAddress,
    ::testing::Values(
        // The worked examples.
        FamilyCase{WsdlFamily::ServiceM, kServiceM, "/corvane/service/m/sync/Alpha",
                   "/wsdl/protocol?style=doc-lit&sync=true&protocols=Alpha"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/Beta",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=Beta"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/Service/ASYNC/Beta",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=Beta"},
        FamilyCase{WsdlFamily::XService, kXService, "/corvane/xservice/async/Gamma",
                   "/wsdl/protocol?style=doc-lit&sync=true&wsse=true&protocol=Gamma"},
        FamilyCase{WsdlFamily::XServiceM, kXServiceM, "/corvane/xservice/m/Delta",
                   "/wsdl/protocol?style=doc-lit&sync=true&wsse=true&protocols=Delta"},
        FamilyCase{WsdlFamily::Protocol, kProtocol, "/corvane/protocol/Epsilon",
                   "/wsdl/protocol?style=rpc-enc&protocol=%2FEpsilon"},
        // The sync segment: empty name, capitals, the slash it needs, only one segment read.
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/sync/",
                   "/wsdl/protocol?style=doc-lit&sync=true&protocol="},
        FamilyCase{WsdlFamily::ServiceM, kServiceM, "/corvane/service/m/SYNC/Calc",
                   "/wsdl/protocol?style=doc-lit&sync=true&protocols=Calc"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/asyncX",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=asyncX"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/sync",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=sync"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/sync/async/X",
                   "/wsdl/protocol?style=doc-lit&sync=true&protocol=async%2FX"},
        FamilyCase{WsdlFamily::XServiceM, kXServiceM, "/corvane/xservice/m/sync/abc",
                   "/wsdl/protocol?style=doc-lit&sync=true&wsse=true&protocols=abc"},
        FamilyCase{WsdlFamily::Protocol, kProtocol, "/corvane/protocolfoo",
                   "/wsdl/protocol?style=rpc-enc&protocol=foo"},
        FamilyCase{WsdlFamily::Protocol, kProtocol, "/corvane/protocol/sync/X",
                   "/wsdl/protocol?style=rpc-enc&protocol=%2Fsync%2FX"},
        // The name: case kept, parentheses escaped before encoding, UTF-8 encoded byte by byte.
        FamilyCase{WsdlFamily::Service, kService, "/CORVANE/SERVICE/MixedCase",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=MixedCase"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/A(1)",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=A%281%29"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/Caf\xC3\xA9\xE2\x82\xAC",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=Caf%C3%A9%E2%82%AC"},
        // Names that try to add parameters, change the host or leave the folder stay one encoded value.
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/a b\"'&wsse=true#x",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=a%20b%22%27%26wsse%3Dtrue%23x"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/@evil.example:80/../x?y",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=%40evil.example%3A80%2F..%2Fx%3Fy"},
        FamilyCase{WsdlFamily::Service, kService, "/corvane/service/x%2Fy",
                   "/wsdl/protocol?style=doc-lit&sync=false&protocol=x%2Fy"}));

TEST(ParseSyncSegment, MovesPastOneSegmentOnly)
{
    struct {
        const char* path;
        uint32_t start;
        const char* sync;
        uint32_t end;
    } cases[] = {
        {"xsync/rest", 1, "true", 6}, {"xasync/rest", 1, "false", 7}, {"xAsYnC/", 1, "false", 7},
        {"xsyncs/", 1, "false", 1},   {"x", 1, "false", 1},           {"xasync", 1, "false", 1},
    };
    for (const auto& c : cases) {
        vtl::NarrowString path(c.path);
        uint32_t position = c.start;
        EXPECT_EQ(c.sync, bytes(ParseSyncSegment(path, position))) << c.path;
        EXPECT_EQ(c.end, position) << c.path;
    }
}

// The host picks the virtual host and is the request's when it is a valid host, else the local
// address; the port is always the connection's local port (the fetch connects to the local end).
TEST(DelegateAddressHost, RequestHostAndLocalPort)
{
    struct {
        const char* ip;
        bool withAddress;
        const char* hostname;
        const char* start;
    } cases[] = {
        {"127.0.0.1", true, "some.other.host", "http://some.other.host:8080/wsdl/protocol?style="},
        {"127.0.0.1", true, nullptr, "http://127.0.0.1:8080/wsdl/protocol?style="},
        {"127.0.0.1", true, "evil\"host/", "http://127.0.0.1:8080/wsdl/protocol?style="},
        {"127.0.0.1", true, "a@b", "http://127.0.0.1:8080/wsdl/protocol?style="},
        {"::1", true, nullptr, "http://[::1]:8080/wsdl/protocol?style="},
        {"::1", true, "fe80::1", "http://[fe80::1]:8080/wsdl/protocol?style="},
        // Without a local address record nothing stands between the colon and the path.
        {"127.0.0.1", false, nullptr, "http://:/wsdl/protocol?style="},
    };
    for (const auto& c : cases) {
        FakeRequest request("GET", "/corvane/service/Calc", "wsdl");
        wsdltest::set_local_end(request, c.ip, 8080);
        if (!c.withAddress)
            request.connection.local_addr = nullptr;
        request->hostname = c.hostname ? apr_pstrdup(request.pool, c.hostname) : nullptr;
        request->parsed_uri.port_str = apr_pstrdup(request.pool, "9999");
        request->parsed_uri.port = 9999;
        vtl::WideString name(W16("Calc"));
        std::string address =
            bytes(compose_delegate_url(nullptr, W16("rpc-enc"), &request.request, name, false, false).c_str());
        EXPECT_EQ(std::string(c.start) + "rpc-enc&protocol=Calc", address)
            << c.ip << " " << (c.hostname ? c.hostname : "");
    }
}

TEST(ConvertServiceName, ParenthesesBecomeEscapesBeforeEncoding)
{
    struct {
        const char* name;
        std::u16string converted;
    } cases[] = {
        {"A(1)", u"A%281%29"},
        {"((x))", u"%28%28x%29%29"},
        {"", u""},
        {"\xC3\xA9(\xE2\x82\xAC)", u"\u00E9%28\u20AC%29"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const auto& c : cases) {
        vtl::WideString converted;
        Apache2GSoapModule::ConvertServiceName(converted, c.name);
        std::u16string got;
        for (const wchar16* u = converted.c_str(); u != nullptr && *u; ++u)
            got.push_back(static_cast<char16_t>(*u));
        EXPECT_EQ(c.converted, got) << c.name;
    }
}

// The lines of an exception's message after the first (the decoder's own).
std::vector<std::string> context_lines(const vtl::Exception& e)
{
    std::vector<std::string> lines;
    std::string text = bytes(e.what());
    size_t start = text.find('\n');
    while (start != std::string::npos) {
        size_t end = text.find('\n', start + 1);
        lines.push_back(text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        start = end;
    }
    return lines;
}

TEST(ConvertServiceName, InvalidUtf8PassesTheFailureOnWithItsLine)
{
    for (const char* name : {"\xFF", "abc\xC3", "\xC3("}) {
        vtl::WideString converted;
        try {
            Apache2GSoapModule::ConvertServiceName(converted, name);
            ADD_FAILURE() << "no exception for " << name;
        } catch (const vtl::Exception& e) {
            EXPECT_EQ(std::vector<std::string>{"Apache2GSoapModule::ConvertServiceName: Ventrel exception caught"},
                      context_lines(e));
        }
    }
}

TEST(CreateDelegateURL, InvalidUtf8NameCarriesBothLinesAndWritesNothing)
{
    FakeRequest request("GET", "/corvane/service/\xFF", "wsdl");
    wsdltest::set_local_end(request, "127.0.0.1", 8080);
    try {
        Apache2GSoapModule::CreateDelegateURL(W16("false"), W16("doc-lit"), &request.request, "\xFF", false, false);
        ADD_FAILURE() << "no exception";
    } catch (const vtl::Exception& e) {
        EXPECT_EQ((std::vector<std::string>{"Apache2GSoapModule::ConvertServiceName: Ventrel exception caught",
                                            "Apache2GSoapModule::CreateDelegateURL: Ventrel exception caught"}),
                  context_lines(e));
    }
    EXPECT_EQ("", request.output);
    EXPECT_EQ(0, request.flushes);
    EXPECT_EQ(HTTP_OK, request->status);
}

}  // namespace

// GET <endpoint>?wsdl: the request's path goes to the generator whole and escaped (its own escapes
// too, which the generator decodes back to the path as sent); a path that is not plain ASCII text is
// not handed over.
TEST(EndpointDelegateAddress, ThePathIsEscapedWhole)
{
    struct Case {
        const char* path;
        const char* query;  // after "...?style=doc-lit&sync=false&path="
    } cases[] = {
        {"/orders/soap", "%2Forders%2Fsoap"},
        {"/Orders/a%20b;v=1", "%2FOrders%2Fa%2520b%3Bv%3D1"},
        {"/x&protocol=Calculator", "%2Fx%26protocol%3DCalculator"},
    };
    for (const Case& c : cases) {
        FakeRequest request("GET", c.path, "wsdl");
        wsdltest::set_local_end(request, "127.0.0.1", 8080);
        EXPECT_EQ(std::string("http://127.0.0.1:8080/wsdl/protocol?style=doc-lit&sync=false&path=") + c.query,
                  bytes(compose_endpoint_delegate_url(&request.request, c.path).c_str()));
        EXPECT_TRUE(endpoint_path_is_plain(c.path));
    }
    for (const char* path : {"", "orders", "/a b", "/a\tb", "/\xC3\xA4", "/a\x7F"})
        EXPECT_FALSE(endpoint_path_is_plain(path)) << path;
    EXPECT_FALSE(endpoint_path_is_plain(nullptr));
}
