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

// Reads a local file, or the body of an http:// address (fetched through libcurl, streamed piece by
// piece, with connect and total time-outs; a status other than 2xx or a failed transfer throws a
// vtl::Exception that names it).
class VTL_EXPORT vcFile {
public:
    vcFile();
    ~vcFile();
    vcFile(const vcFile&) = delete;
    vcFile& operator=(const vcFile&) = delete;

    // mode 1 reads. Returns false when the file cannot be opened (AtEOF then reports true).
    bool Open(const wchar16* path, int mode, int encoding, bool flag);
    bool AtEOF();
    // Places at most max bytes; 0 at the end.
    int Read(char* buffer, int max);
    // One line (with its line end) or a full buffer per call, NUL-terminated; count is its length.
    void ReadString(char* buffer, int capacity, int& count);
    void Close();

    static bool CanOpen(const wchar16* path, int mode);
    static bool Delete(const wchar16* path);
    static void setErrorLogLocation(const wchar16* name);
    static int errorLogLocationCalls();  // how often setErrorLogLocation was called in this process

private:
    struct Impl;
    Impl* impl_;
};

// Directory types: 0 the installation root, 8 the web server's directory (its conf folder holds
// httpd.conf and ssl.conf).
class VTL_EXPORT vcCorDir {
public:
    // A path without a trailing separator.
    static vtl::WideString GetDirectory(int directoryType);
};

class VTL_EXPORT vcServerConfig {
public:
    // Fills value from the settings file; false (value unchanged) when the setting is absent.
    static bool GetParameter(const wchar16* name, vtl::WideString& value, int fileType);
};

class VTL_EXPORT vcSA007 {
public:
    // Limits the process to the first n CPUs it may use; false when n < 1 or the system refuses.
    static bool LimitCurrentProcessToNCPUs(int n, bool flag);
};
