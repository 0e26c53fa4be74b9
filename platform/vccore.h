// vccore: files (local paths and http:// addresses), installation directories, server settings and
// the processor limit. Paths are wide texts; the installation root is the environment variable
// VENTREL_HOME and the settings file is VENTREL_HOME/ventrel.settings (KEY=VALUE lines).
#pragma once

#include <cstdint>

#include "platform/vtlCore.h"
#include "text/BaseString.h"

// The separator placed between path components.
VTL_EXPORT extern const wchar16* const PATHSEP;

namespace vcFileInterface {
enum Encoding { Binary = 0, Unicode = 1, Bytes = 2 };
}

// How an http(s):// address that names this server itself is reached. The address keeps its host
// (the request's Host header and, over TLS, the name sent in the handshake), but every connection goes
// to connectAddress:connectPort only, whatever that host resolves to.
struct vcWebTarget {
    const char* connectAddress = nullptr;  // an IP literal without brackets
    unsigned connectPort = 0;
    const char* header = nullptr;  // one request header line "Name: value", or null
    // TLS: the peer must present this public key ("sha256//<base64>", libcurl's form); the key then
    // identifies the peer in place of a certificate authority and the address's host name. Null: the
    // system's certificate authorities and the host name are checked.
    const char* pinnedPublicKey = nullptr;
    // When set, receives the HTTP status the address answered with (0 until one came).
    long* answeredStatus = nullptr;
};

// Reads a local file, or the body of an http:// or https:// address (fetched through libcurl,
// streamed piece by piece: the body is pulled from the connection as the reads ask for it and never
// held whole). Paths are wide texts whose units are the path's bytes (units above 0xFF name no file).
//
// Web addresses: connect and total time-outs from the settings COR_HTTP_CONNECT_TIMEOUT_MS (default
// 5000) and COR_HTTP_TIMEOUT_MS (default 30000); no redirect is followed, no other scheme is spoken
// and no proxy is used (the addresses read name this server). Open waits for the answer's status:
// a refused connection, a time-out or a status other than 2xx throws a vtl::Exception naming the
// address and the status code or libcurl's reason. A failure later in the body is thrown by the next
// Read or ReadString, after the bytes that came before it; AtEOF never reports the end for a broken
// transfer before that throw, and reports true after it, so every read loop ends.
class VTL_EXPORT vcFile {
public:
    vcFile();
    ~vcFile();
    vcFile(const vcFile&) = delete;
    vcFile& operator=(const vcFile&) = delete;

    // mode 1 reads (the only mode); encoding and flag change nothing (bytes are read as they are).
    // Returns false when the file cannot be opened or is not a regular file (AtEOF then reports
    // true); throws for a web address that cannot be read (see above).
    bool Open(const wchar16* path, int mode, int encoding, bool flag);
    // As Open, a web address reached as target says (target is copied; null: as Open).
    bool Open(const wchar16* path, int mode, int encoding, bool flag, const vcWebTarget* target);
    bool AtEOF();
    // Places at most max bytes, waiting for at least one; 0 at the end.
    int Read(char* buffer, int max);
    // One line (with its line end "\n") or a full buffer (capacity - 1 bytes) per call, or the last
    // piece; NUL-terminated, count is its length (0 at the end).
    void ReadString(char* buffer, int capacity, int& count);
    void Close();

    // True when path is a regular file that can be opened for reading (mode 1).
    static bool CanOpen(const wchar16* path, int mode);
    // True when the file was removed.
    static bool Delete(const wchar16* path);
    static void setErrorLogLocation(const wchar16* name);
    static int errorLogLocationCalls();  // how often setErrorLogLocation was called in this process

    struct Impl;  // the open source (defined in src/vccore/source.h)

private:
    Impl* impl_;
};

// Directory types: 0 the installation root, 8 the web server's directory (its conf folder holds
// httpd.conf and ssl.conf). The setting COR_DIR_<type> names each; without it type 8 is
// $VENTREL_HOME/apache and every other type $VENTREL_HOME. With VENTREL_HOME unset or empty the
// installation root is the current directory (for every path in these libraries).
class VTL_EXPORT vcCorDir {
public:
    // A path without a trailing separator.
    static vtl::WideString GetDirectory(int directoryType);
};

// The settings file: KEY=VALUE lines, white space around both trimmed, '#' starting a comment line;
// the last line of a key wins. It is read again whenever it changes.
class VTL_EXPORT vcServerConfig {
public:
    // Fills value from the settings file (bytes widened to units); false (value unchanged) when the
    // setting is absent. fileType is not used.
    static bool GetParameter(const wchar16* name, vtl::WideString& value, int fileType);
};

class VTL_EXPORT vcSA007 {
public:
    // Limits the process (every thread; later threads inherit it) to the first n CPUs it may use now;
    // n above their count keeps them all. False when n < 1 or the system refuses. flag is not used.
    static bool LimitCurrentProcessToNCPUs(int n, bool flag);
};
