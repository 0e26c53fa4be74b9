// Small tools for the stand-ins' tests: a throw-away installation root, stderr captured through a
// pipe, and text conversions.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing.h"
#include "platform/vtlCore.h"
#include "text/BaseString.h"

namespace helpers {

inline std::u16string u16(const wchar16* text)
{
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}
inline const wchar16* w(const std::u16string& text)
{
    return reinterpret_cast<const wchar16*>(text.c_str());
}
inline std::string bytesOf(const std::u16string& text)
{  // each unit one byte (units <= 0xFF)
    std::string out;
    for (char16_t unit : text)
        out.push_back(static_cast<char>(unit));
    return out;
}
inline std::u16string widened(const std::string& text)
{
    std::u16string out;
    for (unsigned char byte : text)
        out.push_back(byte);
    return out;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
inline bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// What a shell command writes to its standard output.
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A fresh self-signed certificate and key (dir/cert.pem, dir/key.pem) made by the openssl program;
// returns the pin of its public key as libcurl writes pins ("sha256//<base64>"), empty on failure.
inline std::string makeCertificate(const std::string& dir)
{
    commandOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=peer "
        "-keyout '" +
        dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null");
    std::string hash = commandOutput("openssl x509 -in '" + dir +
                                     "/cert.pem' -pubkey -noout 2>/dev/null | openssl "
                                     "pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl base64 -A");
    return hash.empty() ? hash : "sha256//" + hash;
}

typedef std::map<std::string, std::string> Settings;

// A fresh VENTREL_HOME with a settings file; the previous value comes back at the end.
class TempHome {
public:
    explicit TempHome(const Settings& settings = Settings())
    {
        platform_testing::resetVtlCore();
        char pattern[] = "/tmp/platform-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "/tmp";
        const char* old = getenv("VENTREL_HOME");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("VENTREL_HOME", path_.c_str(), 1);
        write(settings);
    }
    ~TempHome()
    {
        if (hadOld_)
            setenv("VENTREL_HOME", old_.c_str(), 1);
        else
            unsetenv("VENTREL_HOME");
        std::string command = "rm -rf '" + path_ + "'";
        if (path_.rfind("/tmp/platform-test-", 0) == 0 && system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << path_;
        platform_testing::reloadSettings();
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    void write(const Settings& settings)
    {
        std::string text = "# test settings\n";
        for (const auto& entry : settings)
            text += entry.first + "=" + entry.second + "\n";
        writeFile(path_ + "/ventrel.settings", text);
        platform_testing::reloadSettings();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

// Everything written to fd 2 between construction and text(), through a temporary file opened for
// appending (a pipe would block writers once full).
class StderrCapture {
public:
    StderrCapture()
    {
        char pattern[] = "/tmp/platform-stderr-XXXXXX";
        fd_ = mkstemp(pattern);
        if (fd_ < 0) {
            ADD_FAILURE() << "mkstemp";
            return;
        }
        unlink(pattern);
        fcntl(fd_, F_SETFL, O_APPEND);
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture()
    {
        restore();
        if (fd_ >= 0)
            close(fd_);
    }
    std::string text()
    {
        restore();
        std::string out;
        char buffer[65536];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
};

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

}  // namespace helpers
