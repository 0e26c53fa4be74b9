// The operation named by a request body and the fault code of an answer, from the bytes alone: a table
// of bodies, each also fed one byte at a time and in two halves, as frecv hands them over.
#include <string>

#include <gtest/gtest.h>

#include "status/OperationScan.h"

namespace {

const char kEnv[] = "http://schemas.xmlsoap.org/soap/envelope/";

// Header is inserted as it stands between the Envelope tag and the Body, so a caller passes a
// whole Header element, a comment or nothing.
std::string envelope(const std::string& header, const std::string& body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kEnv +
           "\" xmlns:tns=\"urn:x\">" + header + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// One OperationScan takes all the pieces in order, so what it has seen must carry over from call
// to call. The piece size must not be 0, or the loop would not advance.
std::string scanned(const std::string& body, size_t piece)
{
    OperationScan scan;
    for (size_t i = 0; i < body.size(); i += piece)
        scan_operation(&scan, body.data() + i, std::min(piece, body.size() - i));
    const char* name = scanned_operation(&scan);
    // Parentheses can't occur in an XML name, so this text can't be mistaken for an operation that
    // was found.
    return name != nullptr ? name : "(none)";
}

}  // namespace

TEST(OperationScan, FindsTheBodysFirstElement)
{
    struct Case {
        const char* what;
        std::string body;
        // The element's name without its prefix, so tns:add is expected as add, or the text that
        // scanned gives when there is no name.
        const char* operation;
    } cases[] = {
        {"plain", envelope("", "<tns:add><a>1</a><b>2</b></tns:add>"), "add"},
        {"unprefixed", envelope("", "<echo xmlns=\"urn:x\"><text>x</text></echo>"), "echo"},
        {"empty element", envelope("", "<tns:ping/>"), "ping"},
        {"header with a Body-named block",
         envelope("<SOAP-ENV:Header><h:Body xmlns:h=\"urn:h\"><h:x/></h:Body><w:Security xmlns:w=\"urn:w\">"
                  "<w:Token a='>'/></w:Security></SOAP-ENV:Header>",
                  "<tns:divide/>"),
         "divide"},
        {"comment, CDATA, PI and quoted '>' before it",
         envelope("<!-- <tns:fake> --><?pi <tns:fake>?>", "<!--<tns:no>--><tns:subtract b=\"a>b\" c='<'/>"),
         "subtract"},
        {"blanks and line ends in tags", "<e:Envelope\n xmlns:e='x' >\n<e:Body\r\n>\t<m:op\n/></e:Body></e:Envelope>",
         "op"},
        {"MIME part headers first",
         "--uuid:1\r\nContent-Type: application/xop+xml\r\nContent-ID: <root.message@cxf.apache.org>\r\n\r\n" +
             envelope("", "<tns:upload><data/></tns:upload>"),
         "upload"},
        {"empty Body", envelope("", ""), "(none)"},
        {"self-closing Body", "<e:Envelope xmlns:e='x'><e:Body/></e:Envelope>", "(none)"},
        {"no Envelope", "<tns:add><a>1</a></tns:add>", "(none)"},
        {"not XML", "hello world", "(none)"},
        {"name beyond 63 characters", envelope("", "<tns:" + std::string(80, 'n') + "/>"), "(none)"},
        {"name with a character outside ASCII names", envelope("", "<tns:\xc3\xa9t\xc3\xa9/>"), "(none)"},
    };
    for (const Case& c : cases) {
        // Adding 1 to the half gives at most two pieces and never a size of 0: the 11 bytes of
        // "hello world" go in as 6 and 5. Single bytes split every tag, quote and comment mark.
        for (size_t piece : {c.body.size(), c.body.size() / 2 + 1, size_t{1}})
            EXPECT_EQ(scanned(c.body, piece), c.operation) << c.what << ", pieces of " << piece;
    }
}

// SOAP 1.1 puts the code in faultcode, SOAP 1.2 in the Value inside Code. Both come back with
// their prefix, unlike operation names. Fragments suffice, as the elements around the fault are
// left unclosed here.
TEST(OperationScan, FaultCodeOfBothVersions)
{
    char code[64];
    const std::string v11 =
        "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
        "<faultstring>x</faultstring></SOAP-ENV:Fault>";
    // Asserted, because code holds nothing to compare unless the call succeeded.
    ASSERT_TRUE(fault_code_of(v11.data(), v11.size(), code, sizeof code));
    EXPECT_STREQ(code, "SOAP-ENV:Client");
    const std::string v12 =
        "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
        "</SOAP-ENV:Code>";
    ASSERT_TRUE(fault_code_of(v12.data(), v12.size(), code, sizeof code));
    EXPECT_STREQ(code, "SOAP-ENV:Sender");
    const std::string cut = "<faultcode>SOAP-ENV:Cli";  // beyond the captured bytes: no code rather than part
    EXPECT_FALSE(fault_code_of(cut.data(), cut.size(), code, sizeof code));
    // An ordinary answer has no fault element and so gives no code.
    const std::string none = "<tns:addResponse><result>3</result></tns:addResponse>";
    EXPECT_FALSE(fault_code_of(none.data(), none.size(), code, sizeof code));
    // The code has 15 characters and needs 16 bytes with its terminator. With room for 8 the call
    // refuses and does not shorten it.
    EXPECT_FALSE(fault_code_of(v11.data(), v11.size(), code, 8));  // does not fit: none
}
