// Listen port discovery: the Listen lines of the web server's configuration files on disk.
#include "clientinstall/ListenPorts.h"

#include <cstdio>
#include <cstring>

#include "platform/vccore.h"
#include "platform/vtlCore.h"

using vtl::NarrowString;
using vtl::WideString;

namespace clientinstall {

// A path that cannot be narrowed or opened leaves file_ null; read_piece then returns false, so a
// reading loop runs zero times without asking is_open.
WideLineReader::WideLineReader(const vtl::WideString& path) : file_(nullptr)
{
    // Paths are byte texts widened unit by unit; narrowing refuses a unit above 0xFF.
    NarrowString narrow(path);
    if (narrow.c_str() != nullptr)
        file_ = fopen(narrow.c_str(), "r");
}

WideLineReader::~WideLineReader()
{
    if (file_ != nullptr)
        fclose(file_);
}

bool WideLineReader::read_piece(wchar16* buffer, int count)
{
    if (file_ == nullptr || count < 1)
        return false;
    int n = 0;
    // One unit is kept back for the terminator: with a count of 1023, a line of 1500 bytes comes
    // as pieces of 1022 and 478 units.
    while (n < count - 1) {
        int c = getc(file_);
        if (c == EOF)
            break;
        buffer[n++] = static_cast<wchar16>(static_cast<unsigned char>(c));
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return n > 0;
}

bool is_listen_line(const wchar16* line)
{
    static const char kWord[] = "Listen";
    // A shorter line already differs at its terminating zero, so neither this loop nor the look at
    // line[6] reads past its end.
    for (int i = 0; kWord[i]; ++i)
        if (line[i] != static_cast<wchar16>(kWord[i]))
            return false;
    const wchar16 next = line[6];
    return next == 0 || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '\v' || next == '\f';
}

std::string port_of_listen_text(const char* listen_text)
{
    std::string text(listen_text != nullptr ? listen_text : "");
    // "Listen [address:]port [protocol]": the protocol word follows white space.
    size_t end = text.find_first_of(" \t\r\n\v\f");
    if (end != std::string::npos)
        text.erase(end);
    size_t colon = std::string::npos;
    int depth = 0;
    // In "[::1]:80" the colons at 1 and 2 are at depth 1 and skipped, the one at 5 is kept, and
    // the text from 6 on is "80".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[')
            ++depth;
        else if (text[i] == ']' && depth > 0)
            --depth;
        else if (text[i] == ':' && depth == 0)
            colon = i;
    }
    return colon == std::string::npos ? text : text.substr(colon + 1);
}

namespace {

WideString conf_path(const wchar16* name)
{
    WideString path = vcCorDir::GetDirectory(8);
    path.append(PATHSEP);
    path.append(W16("conf"));
    path.append(PATHSEP);
    path.append(name);
    return path;
}

// The text after the word, narrowed and without surrounding white space.
void take_listen_line(WideString& line, NarrowString& target)
{
    // The line must have passed is_listen_line, as six units are cut unchecked: "Listen 80" leaves
    // " 80", trimmed to "80". The left trim matters to port_of_listen_text, which cuts at the
    // first white space and would otherwise return nothing.
    line.erase(0, 6);
    target.assign(line);
    target.trimLeft();
    target.trimRight();
}

}  // namespace
}  // namespace clientinstall

bool FindListenPorts(NarrowString& http_port, NarrowString& https_port)
{
    using namespace clientinstall;
    try {
        wchar16 buffer[1024];
        {
            WideLineReader reader(conf_path(W16("httpd.conf")));
            while (reader.read_piece(buffer, 1023)) {
                if (is_listen_line(buffer)) {
                    WideString line(buffer);
                    take_listen_line(line, http_port);
                    break;
                }
            }
        }
        {
            WideLineReader reader(conf_path(W16("ssl.conf")));
            while (reader.read_piece(buffer, 1023)) {
                if (is_listen_line(buffer)) {
                    WideString line(buffer);
                    // Without a break, unlike the loop above, a later line overwrites an earlier
                    // one: 443 followed by 8443 leaves 8443.
                    take_listen_line(line, https_port);
                }
            }
        }
        // A file that cannot be opened or has no Listen line leaves its text as the caller passed
        // it, so the caller must start with empty strings.
        return http_port.length() != 0 && https_port.length() != 0;
    } catch (...) {
        // Discovery simply fails; the exception is not reported here.
        return false;
    }
}
