// The public address that the WSDL fetch passes on (Forwarded values from httpd's scheme, host and
// port, hosts refused when they are outside the grammar) and the pin of this server's certificate.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/doubles/httpd_doubles.h"
#include "tests/unit/platform/helpers.h"
#include "tests/unit/wsdl/wsdl_test_support.h"
#include "wsdl/PublicAddress.h"

namespace {

// A host outside the grammar drops only the host part and never the scheme, and a scheme other
// than http or https drops only the proto part. With neither left, the value is an empty string.
TEST(ForwardedValue, FromSchemeHostAndPort)
{
    struct {
        const char* scheme;
        const char* host;
        unsigned port;
        // True leaves the port out, so https on 443 gives host="soap.example.com", while 8080 with
        // false gives ":8080". Port 0 is left out even with false, and 70000, above the largest
        // port, drops the whole host.
        bool defaultPort;
        const char* value;
    } cases[] = {
        {"http", "soap.example.com", 8080, false, "host=\"soap.example.com:8080\";proto=http"},
        {"https", "soap.example.com", 443, true, "host=\"soap.example.com\";proto=https"},
        {"http", "127.0.0.1", 80, true, "host=\"127.0.0.1\";proto=http"},
        {"https", "::1", 8443, false, "host=\"[::1]:8443\";proto=https"},
        {"http", "under_score.example", 0, false, "host=\"under_score.example\";proto=http"},
        // Hosts outside the grammar are left out; the scheme still goes.
        {"https", "evil\"host", 443, true, "proto=https"},
        {"http", "a;host=b", 80, true, "proto=http"},
        {"http", "a,host=b", 80, true, "proto=http"},
        {"http", "x y", 80, true, "proto=http"},
        {"http", "a..b", 80, true, "proto=http"},
        {"http", ".a", 80, true, "proto=http"},
        {"http", "[::1]", 80, true, "proto=http"},
        {"http", "user@host", 80, true, "proto=http"},
        {"http", "", 80, true, "proto=http"},
        {"http", nullptr, 80, true, "proto=http"},
        {"http", "host", 70000, false, "proto=http"},
        // Only http and https are schemes to pass.
        {"ftp", "a.example", 21, false, "host=\"a.example:21\""},
        {nullptr, nullptr, 0, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, forwarded_value(c.scheme, c.host, c.port, c.defaultPort)) << (c.host ? c.host : "(null)");
    EXPECT_FALSE(valid_url_host(std::string(256, 'a').c_str()));
    // The bound on a single label lies between these two names: 64 characters before the dot are
    // refused, 63 are accepted.
    EXPECT_FALSE(valid_url_host((std::string(64, 'a') + ".example").c_str()));
    EXPECT_TRUE(valid_url_host((std::string(63, 'a') + ".example").c_str()));
}

TEST(ForwardedValue, OfARequest)
{
    doubles::FakeRequest request("GET", "/corvane/service/Calculator", "wsdl");
    request->hostname = apr_pstrdup(request.pool, "soap.example.com");
    request.server_port = 8080;
    EXPECT_EQ("host=\"soap.example.com:8080\";proto=http", request_forwarded_value(&request.request));
    // Port 80 is the default for http, so the same request now yields its host without a port. The
    // value has to follow the request's current state on each call.
    request.server_port = 80;
    EXPECT_EQ("host=\"soap.example.com\";proto=http", request_forwarded_value(&request.request));
}

TEST(CertificatePin, IsTheSha256OfThePublicKeyAsOpensslComputesIt)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char folder[] = "/tmp/pin-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    std::string dir = folder;
    std::string expected = helpers::makeCertificate(dir);
    std::string pem = helpers::readFile(dir + "/cert.pem");
    // The folder goes before the next assertions because a failing ASSERT returns from the test
    // and would leave it behind. The certificate is already in memory.
    helpers::commandOutput("rm -r '" + dir + "'");
    ASSERT_FALSE(pem.empty());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, pinned_key_of_certificate(pem.c_str()));
    // Text without a certificate, empty text and null all give an empty pin and no exception.
    EXPECT_EQ("", pinned_key_of_certificate("not a certificate"));
    EXPECT_EQ("", pinned_key_of_certificate(""));
    EXPECT_EQ("", pinned_key_of_certificate(nullptr));
}

}  // namespace
