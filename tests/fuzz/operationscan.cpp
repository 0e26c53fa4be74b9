// The operation read from a request body: whatever the bytes, in whatever pieces they arrive, the
// same operation or none, and a name that is one ASCII XML name of at most 63 characters. The input is
// a SOAP envelope around fuzzed bytes (so that the Body is often reached) or the fuzzed bytes alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status/OperationScan.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "operationscan: %s\n", what);
        abort();
    }
}

std::string whole(const std::string& body)
{
    OperationScan scan;
    scan_operation(&scan, body.data(), body.size());
    const char* name = scanned_operation(&scan);
    return name != nullptr ? std::string("=") + name : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool wrapped = in.ConsumeBool();
    const std::string header = in.ConsumeRandomLengthString(256);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const std::string body =
        wrapped ? "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"urn:e\">" + header + "<e:Body>" + rest : header + rest;
    const std::string expected = whole(body);
    if (!expected.empty()) {
        const std::string name = expected.substr(1);
        check(!name.empty() && name.size() < 64, "name empty or too long");
        for (char c : name)
            check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("_-.", c),
                  "name with a byte outside an ASCII XML name");
    }
    // The same bytes in pieces of every size from 1 to 7, as receive calls hand them over.
    for (size_t piece = 1; piece <= 7; ++piece) {
        OperationScan scan;
        for (size_t i = 0; i < body.size(); i += piece)
            scan_operation(&scan, body.data() + i, std::min(piece, body.size() - i));
        const char* name = scanned_operation(&scan);
        check((name != nullptr ? std::string("=") + name : std::string()) == expected,
              "another operation when the body comes in pieces");
    }
    return 0;
}
