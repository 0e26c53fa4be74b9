// The attribute-name scan of a request body: a document of XML-ish pieces (tags with attributes, quoted
// values, comments, CDATA, processing instructions, text) under a random bound, scanned whole and in
// random pieces. The verdict and the names counted must not depend on where the body was split, and
// the count never passes the bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "doubles/httpd_doubles.h"
#include "soap/RequestBounds.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "attributescan: %s\n", what);
        abort();
    }
}

struct Verdict {
    bool within;
    unsigned names;
};

Verdict scan(const std::string& document, long limit, FuzzedDataProvider* splits)
{
    doubles::FakeRequest fake("POST", "/corvane/soap");
    SoapLimits limits;
    limits.max_attribute_names = limit;
    RequestBounds* bounds = start_request_bounds(&fake.request, limits, "fuzz.so");
    size_t at = 0;
    bool within = true;
    while (at < document.size() && within) {
        size_t n = document.size() - at;
        if (splits != nullptr)
            n = splits->ConsumeIntegralInRange<size_t>(1, n);
        within = scan_body_bytes(bounds, document.data() + at, n);
        at += n;
    }
    return {within, apr_hash_count(bounds->scan.names)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const char* const kPieces[] = {
        "<",    ">",   "/>", "</",        " ",   "\n", "=",  "'",  "\"", "a",         "b",    "xmlns:p",
        "<!--", "-->", "-",  "<![CDATA[", "]]>", "]",  "<?", "?>", "?",  "<!DOCTYPE", "text",
    };
    const long limit = in.ConsumeIntegralInRange<long>(0, 8);
    std::string document;
    const int count = in.ConsumeIntegralInRange<int>(0, 200);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        if (in.ConsumeBool())
            document += kPieces[in.ConsumeIntegralInRange<size_t>(0, sizeof kPieces / sizeof kPieces[0] - 1)];
        else
            document += static_cast<char>(in.ConsumeIntegral<uint8_t>());
    }
    const Verdict whole = scan(document, limit, nullptr);
    const Verdict split = scan(document, limit, &in);
    check(whole.within == split.within, "the verdict depends on where the body was split");
    check(whole.names == split.names, "the names counted depend on where the body was split");
    check(limit == 0 || whole.names <= static_cast<unsigned>(limit), "more names kept than the bound");
    return 0;
}
