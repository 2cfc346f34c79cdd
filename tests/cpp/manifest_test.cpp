#include "manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ManifestDecode, AsTheReaderDecodes) {
    struct Case {
        std::string bytes, text;
        bool normalized;
        size_t bad_line;
    };
    const Case cases[] = {
        {"[a]\nk = v\n", "[a]\nk = v\n", false, 0},
        {"\xEF\xBB\xBF[a]\r\nk = v\r\n", "[a]\nk = v\n", true, 0},
        {"[a]\rk = v\r", "[a]\nk = v\n", true, 0},
        {"[a]\nk = caf\xC3\xA9\n", "[a]\nk = caf\xC3\xA9\n", false, 0},
        // Latin-1, an overlong form, an encoded surrogate, past U+10FFFF; a CRLF counts as one line end.
        {"[a]\r\nx\r\nk = caf\xE9\n", "", false, 3},
        {"[a]\nk = \xC0\x80\n", "", false, 2},
        {"k = \xED\xA0\x80", "", false, 1},
        {"\n\n\xF4\x90\x80\x80", "", false, 3},
        {"k = \xE2\x82", "", false, 1},
    };
    for (const Case& c : cases) {
        const manifest::Text text = manifest::decode(c.bytes);
        EXPECT_EQ(text.bad_line, c.bad_line) << c.bytes;
        if (c.bad_line == 0) {
            EXPECT_EQ(text.utf8, c.text);
            EXPECT_EQ(text.normalized, c.normalized) << c.bytes;
        }
    }
}

// One letter a line: b(lank) c(omment) s(ection) o(ption) +(continuation) !(invalid).
std::string kinds(const std::string& text) {
    std::string found;
    for (const manifest::Line& line : manifest::lines(text)) found += "bcso+!"[static_cast<int>(line.kind)];
    return found;
}

TEST(ManifestLines, AsTheReaderReadsThem) {
    struct Case {
        std::string text, kinds;
    };
    const Case cases[] = {
        {"[agent]\nserver = a\n  b\n\n  c\nnext = 1\n", "so+b+o"},
        // Comments and blank lines do not end a value; a section header does.
        {"[a]\nk = v\n  # note\n  more\n[b]\n  k = v\n", "soc+so"},
        // Indentation in code points: a no-break space indents as a blank does.
        {"[a]\n\xC2\xA0k = v\n\xC2\xA0\xC2\xA0more\n k2 = v\n", "so+o"},
        {"[a]\n  k = v\n k2 = v\n  more\n", "soo+"},
        // A key line indented deeper than the one before continues its value.
        {"[a]\nk = v\n server = x\n", "so+"},
        {"[agent]   ; comment\nk: v\n[]x]\n", "so!"},
        {"k = v\n[a]\nno delimiter\n", "!s!"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.kinds) << c.text;

    const std::vector<manifest::Line> lines = manifest::lines("[a]\n  Server\t: x\n   y\n");
    EXPECT_EQ(lines[1].name, "Server");
    EXPECT_EQ(lines[2].owner, 1u);
}

TEST(ManifestSed, BlanksWhatTheSedLineMatches) {
    struct Case {
        std::string line;
        bool surely, maybe;
    };
    const Case cases[] = {
        // clang-format off
        {"server = a", true, true},   {" \tserver=a", true, true},    {"server   =", true, true},
        {"server\t= a", false, false}, {"Server = a", false, false},  {"server: a", false, false},
        {"servers = a", false, false}, {"# server = a", false, false}, {"\xC2\xA0server = a", false, true},
        // clang-format on
        {"\xE3\x80\x80server = a", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manifest::sed_blanks(c.line, "server", true), c.surely) << c.line;
        EXPECT_EQ(manifest::sed_blanks(c.line, "server", false), c.maybe) << c.line;
    }
}

}  // namespace
