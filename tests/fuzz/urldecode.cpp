// urlDecode against a reference decoder (a '%' without two hex digits, and "%00", stay as they are),
// and urlEncode's output decoding back to the UTF-8 bytes of what it encoded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/BaseString.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "urldecode: %s\n", what);
        abort();
    }
}

int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string referenceDecode(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            const int h = i + 1 < in.size() ? hex(in[i + 1]) : -1;
            const int l = i + 2 < in.size() ? hex(in[i + 2]) : -1;
            if (h >= 0 && l >= 0 && (h != 0 || l != 0)) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

bool unreserved(uint32_t unit, bool allowPercent)
{
    return (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9') ||
           unit == '-' || unit == '.' || unit == '_' || unit == '~' || (allowPercent && unit == '%');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();

    vtl::NarrowString decoded = vtl::util::urlDecode(text.c_str());
    check(!decoded.isNull(), "urlDecode gave a null string");
    const std::string expected = referenceDecode(text);
    // A decoded "%00" would end the text early; the decoder leaves it as it is.
    check(std::string(decoded.c_str()) == expected && decoded.length() == expected.size(), "urlDecode");

    // Encode the input's bytes widened to units (as ISO 8859-1); what comes out is plain ASCII and
    // decodes back to the UTF-8 form of those units.
    for (bool allowPercent : {false, true}) {
        vtl::WideString wide(text.c_str());
        if (wide.isNull())
            wide.assign(W16(""));
        vtl::WideString encoded = vtl::util::urlEncode(wide, allowPercent);
        std::string ascii;
        for (const wchar16* p = encoded.c_str(); p && *p; ++p) {
            check(*p < 0x80, "urlEncode gave a unit above 0x7F");
            ascii.push_back(static_cast<char>(*p));
        }
        std::string utf8;
        for (unsigned char c : text) {
            if (c < 0x80) {
                utf8.push_back(static_cast<char>(c));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        if (!allowPercent) {
            for (size_t i = 0; i < ascii.size(); ++i)
                if (ascii[i] != '%')
                    check(unreserved(static_cast<unsigned char>(ascii[i]), false),
                          "urlEncode let a reserved byte pass");
            check(std::string(vtl::util::urlDecode(ascii.c_str()).c_str()) == utf8, "urlEncode does not decode back");
        } else {
            // Plain units pass, others become %HH: counting units tells whether each was kept.
            size_t expectedLength = 0;
            for (unsigned char c : text)
                expectedLength += unreserved(c, true) ? 1 : (c < 0x80 ? 3 : 6);
            check(ascii.size() == expectedLength, "urlEncode with '%' passing: length");
        }
    }
    return 0;
}
