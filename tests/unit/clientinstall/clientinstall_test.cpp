// Listen port discovery over real configuration files, and the install script's placeholders.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clientinstall/ListenPorts.h"
#include "clientinstall/ScriptText.h"
#include "text/BaseString.h"

using clientinstall::fill_install_script;
using clientinstall::port_of_listen_text;
using clientinstall::replace_every;
using vtl::NarrowString;

namespace {

// An installation whose web server directory holds the conf files each case writes.
class Installation {
public:
    // Lays out the directory tree the discovery reads and points VENTREL_HOME at it, so an
    // Installation has to exist before FindListenPorts is called.
    Installation()
    {
        char pattern[] = "/tmp/clientinstall-test-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a string literal.
        home_ = mkdtemp(pattern);
        // mkdir makes one level at a time, so the parent comes first.
        mkdir((home_ + "/apache").c_str(), 0755);
        mkdir((home_ + "/apache/conf").c_str(), 0755);
        // The temporary stream closes at the end of this statement, so the settings are on disk
        // before the variable names their directory.
        std::ofstream(home_ + "/ventrel.settings") << "COR_DIR_0=" << home_ << "\nCOR_DIR_8=" << home_ << "/apache\n";
        setenv("VENTREL_HOME", home_.c_str(), 1);
    }
    ~Installation() { std::system(("rm -rf '" + home_ + "'").c_str()); }

    // Writes the file, or removes it when contents is null.
    void conf(const char* name, const std::string* contents)
    {
        std::string path = home_ + "/apache/conf/" + name;
        if (contents == nullptr) {
            // The file may already be absent; unlink then fails and the state is still the wanted
            // one.
            unlink(path.c_str());
            return;
        }
        // Opening truncates what an earlier case left, and writing a std::string goes by its size,
        // so zero bytes reach the file.
        std::ofstream(path, std::ios::binary) << *contents;
    }

private:
    std::string home_;
};

// One installation serves the whole run, built on first use and removed at exit. Its files outlive
// each test, so a test has to set both conf files itself.
Installation& installation()
{
    static Installation home;
    return home;
}

// An empty vector means no file, while a vector holding one empty string means a file of no bytes.
// The expected texts are empty both for no Listen line and for an empty one, and found is true
// only when both texts have content.
struct ListenCase {
    const char* name;
    std::vector<std::string> httpd;  // empty: no httpd.conf
    std::vector<std::string> ssl;    // empty: no ssl.conf
    const char* http;
    const char* https;
    bool found;
};

// Adds no line ends of its own, so a case can leave the last line open.
std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

const std::string kLongRun(1022, 'x');  // exactly one piece of the reader

// The long cases turn on the 1022-byte piece. After 1022 x's the next piece starts with "Listen
// 8080" and counts; after 1019 the first piece ends in "Lis" and the next starts with "ten 8080",
// so neither does. "Listen 80" plus 3000 spaces fills the first piece with 9 + 1013 bytes, which
// trims to "80", and "tail" falls in the third.
std::vector<ListenCase> listen_cases()
{
    // The zero-byte case passes its length, 16, because a string built from the bare literal would
    // stop at the zero.
    return {
        {"bare_port", {"Listen 80\n"}, {"Listen 443\n"}, "80", "443", true},
        {"address_kept_as_written",
         {"Listen 0.0.0.0:81\n"},
         {"Listen [::1]:8443 https\n"},
         "0.0.0.0:81",
         "[::1]:8443 https",
         true},
        {"tab_and_trailing_white_space", {"Listen\t443   \r\n"}, {"Listen 443\n"}, "443", "443", true},
        {"no_line_end_at_file_end", {"Listen 80"}, {"Listen 443"}, "80", "443", true},
        {"comment_indent_and_case_are_not_listen_lines",
         {"#Listen 80\n", " Listen 81\n", "listen 82\n", "\tListen 83\n", "Listen 84\n"},
         {"Listen 443\n"},
         "84",
         "443",
         true},
        {"listen_backlog_is_another_directive",
         {"ListenBacklog 511\n", "Listen 80\n"},
         {"Listen 443\n", "ListenBacklog 100\n"},
         "80",
         "443",
         true},
        {"first_of_httpd_last_of_ssl",
         {"Listen 80\n", "Listen 81\n"},
         {"Listen 443\n", "Listen 444\n"},
         "80",
         "444",
         true},
        {"ssl_without_listen_line", {"Listen 80\n"}, {"SSLEngine on\n"}, "80", "", false},
        {"empty_ssl_conf", {"Listen 80\n"}, {""}, "80", "", false},
        {"missing_files", {}, {}, "", "", false},
        {"missing_httpd_conf_still_reads_ssl", {}, {"Listen 443\n"}, "", "443", false},
        {"listen_word_alone_is_empty", {"Listen\n"}, {"Listen 443\n"}, "", "443", false},
        {"last_listen_of_ssl_wins_even_when_empty", {"Listen 80\n"}, {"Listen 443\n", "Listen   \n"}, "80", "", false},
        // A line longer than one read is judged piece by piece: a piece that starts with the word counts.
        {"piece_after_1022_units_is_a_line",
         {kLongRun + "Listen 8080\n", "Listen 80\n"},
         {"Listen 443\n"},
         "8080",
         "443",
         true},
        {"piece_split_inside_the_word_is_no_line",
         {std::string(1019, 'x') + "Listen 8080\n", "Listen 80\n"},
         {"Listen 443\n"},
         "80",
         "443",
         true},
        {"long_listen_line_keeps_its_first_piece",
         {"Listen 80" + std::string(3000, ' ') + "tail\n"},
         {"Listen 443\n"},
         "80",
         "443",
         true},
        {"non_ascii_bytes",
         {"# caf\xc3\xa9 \xff\xfe\n", "Listen 127.0.0.1:80\xe9\n"},
         {"Listen 443\n"},
         "127.0.0.1:80\xe9",
         "443",
         true},
        {"zero_byte_ends_the_piece_text", {std::string("Listen 80\0 junk\n", 16)}, {"Listen 443\n"}, "80", "443", true},
    };
}

class ListenPorts : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenPorts, TakesTheChosenLineOfEachFile)
{
    const ListenCase& c = GetParam();
    std::string httpd = joined(c.httpd), ssl = joined(c.ssl);
    // The vector is tested, not the joined text, which is empty for a missing file and for an
    // empty one alike.
    installation().conf("httpd.conf", c.httpd.empty() ? nullptr : &httpd);
    installation().conf("ssl.conf", c.ssl.empty() ? nullptr : &ssl);

    NarrowString http, https;
    EXPECT_EQ(FindListenPorts(http, https), c.found);
    // c_str() may be null when nothing was found, and std::string cannot be built from null.
    EXPECT_EQ(std::string(http.c_str() ? http.c_str() : ""), c.http);
    EXPECT_EQ(std::string(https.c_str() ? https.c_str() : ""), c.https);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ListenPorts, ::testing::ValuesIn(listen_cases()),
                         [](const ::testing::TestParamInfo<ListenCase>& info) { return info.param.name; });

// 2097152 L's make 2052 full pieces and a rest of 8; each starts with the right letter but not the
// word. The line feed ends that rest, so "Listen 80" begins a piece of its own.
TEST(ListenPortsLimits, VeryLongLinesAreReadWithoutHarm)
{
    // 2 MB on one line, then the real directive.
    std::string httpd = std::string(2 * 1024 * 1024, 'L') + "\nListen 80\n";
    std::string ssl = "Listen 443\n";
    installation().conf("httpd.conf", &httpd);
    installation().conf("ssl.conf", &ssl);
    NarrowString http, https;
    EXPECT_TRUE(FindListenPorts(http, https));
    EXPECT_STREQ(http.c_str(), "80");
}

TEST(PortOfListenText, TakesWhatFollowsTheLastColonOutsideBrackets)
{
    const std::pair<const char*, const char*> cases[] = {
        {"80", "80"},
        {"0.0.0.0:80", "80"},
        {"127.0.0.1:8080", "8080"},
        {"[::1]:8443", "8443"},
        {"[fe80::1%eth0]:81", "81"},
        {"443 https", "443"},
        {"[::]:443 https", "443"},
        {"10.0.0.1:8443\thttps", "8443"},
        {"[::1]", "[::1]"},
        {"0.0.0.0:", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port_of_listen_text(c.first), c.second) << (c.first ? c.first : "(null)");
}

// Matching is by exact case and needs the closing percent sign. The unclosed name after "e=" must
// stay without using up the percent sign that opens the placeholder after "f=".
TEST(InstallScript, EveryPlaceholderIsReplacedAndOthersStay)
{
    std::string script =
        "a=%serverNamePort%;b=%locatorEndPoint%;c=%serverNamePort%%serverNamePort%;"
        "d=%SERVERNAMEPORT%;e=%serverNamePort;f=%locatorEndPoint%";
    fill_install_script(script, "host.example", "0.0.0.0:80", "[::1]:443 https");
    EXPECT_EQ(script,
              "a=host.example:80;b=https://host.example:443/corvane/locator;c=host.example:80host.example:80;"
              "d=%SERVERNAMEPORT%;e=%serverNamePort;f=https://host.example:443/corvane/locator");
}

TEST(InstallScript, TemplateWithoutPlaceholdersIsUnchanged)
{
    // The 18 bytes take in the zero in the middle and the literal's own terminator, so the
    // comparison also shows that text after a zero survives.
    std::string script = std::string("var a = 1;\n\0tail%", 18);
    const std::string original = script;
    fill_install_script(script, "h", "80", "443");
    EXPECT_EQ(script, original);
}

TEST(InstallScript, NoHostNameGivesColonAndPort)
{
    std::string script = "%serverNamePort% %locatorEndPoint%";
    fill_install_script(script, nullptr, "80", "443");
    EXPECT_EQ(script, ":80 https://:443/corvane/locator");
}

TEST(InstallScript, InsertedTextIsNotSearchedAgainForTheSamePlaceholder)
{
    // A host name that looks like the placeholder it replaces is written as it is.
    std::string script = "%serverNamePort%|%locatorEndPoint%";
    // The server placeholder is replaced first. In the opposite order, the host name inside the
    // locator address would be found and expanded by the later pass.
    fill_install_script(script, "%serverNamePort%", "80", "443");
    EXPECT_EQ(script, "%serverNamePort%:80|https://%serverNamePort%:443/corvane/locator");
}

TEST(InstallScript, ServerAddressIsTrimmed)
{
    std::string script = "[%serverNamePort%][%locatorEndPoint%]";
    fill_install_script(script, " h ", "80", "443");
    EXPECT_EQ(script, "[h :80][https:// h :443/corvane/locator]");
}

TEST(ReplaceEvery, ManyOccurrencesInALargeTextInOnePass)
{
    // 20 MB of placeholders: a replacement that moved the tail per occurrence would take hours.
    const std::string needle = "%serverNamePort%";
    std::string text;
    for (int i = 0; i < 20 * 1024 * 1024 / 16; ++i)
        text += needle;
    // The needle is 16 bytes long, so the text holds 1310720 of them; at 2 bytes each the result
    // is an eighth of the original size.
    EXPECT_EQ(replace_every(text, needle, "ab"), 20u * 1024 * 1024 / 16);
    EXPECT_EQ(text.size(), 20u * 1024 * 1024 / 8);
    EXPECT_EQ(text.find_first_not_of("ab"), std::string::npos);
    // An empty needle would match at every position without moving on, so it counts as no
    // occurrence.
    EXPECT_EQ(replace_every(text, "", "x"), 0u);
}

}  // namespace
