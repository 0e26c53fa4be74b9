// Listen port discovery: the Listen lines of the web server's configuration files on disk.
#pragma once

#include <cstdio>
#include <string>

#include "text/BaseString.h"

// Fills the HTTP port text (first Listen line of httpd.conf) and the HTTPS one (last of ssl.conf);
// true when both are non-empty.
bool FindListenPorts(vtl::NarrowString& http_port, vtl::NarrowString& https_port);

namespace clientinstall {

// Reads a text file as 16-bit units, one unit per byte, in pieces as fgetws gives them: each piece
// ends after a line feed or when count - 1 units are read, and is zero-terminated.
class WideLineReader {
public:
    explicit WideLineReader(const vtl::WideString& path);
    ~WideLineReader();
    WideLineReader(const WideLineReader&) = delete;
    WideLineReader& operator=(const WideLineReader&) = delete;

    bool is_open() const { return file_ != nullptr; }
    // False at the end of the file or on a read error, when nothing was read.
    bool read_piece(wchar16* buffer, int count);

private:
    FILE* file_;
};

// True when the line is a Listen directive: the word "Listen" at its very start, followed by white
// space or the end of the line ("ListenBacklog" is another directive).
bool is_listen_line(const wchar16* line);

// The port of a Listen text: a protocol word after the address is dropped and an address with a port
// gives what follows its last colon outside brackets ("0.0.0.0:80" and "[::1]:80 http" give "80").
std::string port_of_listen_text(const char* listen_text);

}  // namespace clientinstall
