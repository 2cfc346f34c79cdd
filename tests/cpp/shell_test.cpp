#include "shell.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

struct Case {
    std::string text;
    std::string path_word;
    std::string key_word;
};

TEST(ShellWord, QuotesAllButPlainWords) {
    const Case cases[] = {
        {"/opt/brennic/qarvel/agent.ini", "/opt/brennic/qarvel/agent.ini", "'/opt/brennic/qarvel/agent.ini'"},
        {"ABC-123_x.y", "ABC-123_x.y", "ABC-123_x.y"},
        {"", "''", "''"},
        {"a b", "'a b'", "'a b'"},
        {"a;rm -rf /", "'a;rm -rf /'", "'a;rm -rf /'"},
        {"it's", "'it'\\''s'", "'it'\\''s'"},
        {"'", "''\\'''", "''\\'''"},
        {"$(id)", "'$(id)'", "'$(id)'"},
        {"line\nbreak", "'line\nbreak'", "'line\nbreak'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'", "'caf\xc3\xa9'"},
        {"*", "'*'", "'*'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell::word(c.text, shell::path_marks), c.path_word) << c.text;
        EXPECT_EQ(shell::word(c.text, shell::key_marks), c.key_word) << c.text;
    }
}

TEST(ShellWord, PathsAreNoOptionsAndLocationsKeepTheirMarks) {
    const std::pair<std::string, std::string> paths[] = {
        {"/opt/brennic/qarvel/agent.ini", "/opt/brennic/qarvel/agent.ini"},
        {"-i", "./-i"},
        {"--version x", "'./--version x'"},
        {"a-b", "a-b"},
        {"/-x", "/-x"},
        {"", "''"},
    };
    for (const auto& [path, expected] : paths) EXPECT_EQ(shell::path_word(path, shell::path_marks), expected) << path;

    const std::pair<std::string, std::string> locations[] = {
        {"https://host/path", "https://host/path"},
        {"https://user@host:8443/a%20b/x.sh?v=1,2+3", "'https://user@host:8443/a%20b/x.sh?v=1,2+3'"},
        {"https://host/a=1,b+2%3", "https://host/a=1,b+2%3"},
        {"https://host/x;id", "'https://host/x;id'"},
        {"-O/etc/passwd", "./-O/etc/passwd"},
    };
    for (const auto& [location, expected] : locations) {
        EXPECT_EQ(shell::path_word(location, shell::url_marks), expected) << location;
    }
}

// The real test of quoting: a shell reads the word back as the very text.
TEST(ShellWord, ShellReadsTheWordBack) {
    const std::string texts[] = {"plain", "two words", "quote'inside", "''", "$(echo hi) `x` \\ \" ;|&<>",
                                 "new\nline", "-n", "tab\there", "\xe2\x82\xac"};
    for (const std::string& text : texts) {
        const std::string command = "printf '%s' " + shell::word(text, shell::key_marks);
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0);
        EXPECT_EQ(output, text);
    }
}

}  // namespace
