#include "ini_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct Case {
    std::u32string key;  // folded, as the parser folds it
    std::u32string value;
    const char* reason;  // a piece of the refusal, or nullptr when the entry reads back
};

std::string printable(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\u{" + std::to_string(static_cast<unsigned long>(c)) + "}";
        }
    }
    return out;
}

TEST(IniEntry, RefusesWhatWouldNotReadBack) {
    const Case cases[] = {
        {U"server", U"a.example", nullptr},
        {U"server", U"", nullptr},
        {U"motd", U"one\ntwo", nullptr},
        {U"motd", U"one\n\ntwo", nullptr},
        {U"pct", U"50%", nullptr},    // the parser's own set refuses it, in its own words
        {U"\n\nkey", U"v", nullptr},  // blank lines before the key are skipped
        {U"caf\u00e9", U"\u00e9t\u00e9", nullptr},
        {U"", U"v", "empty"},
        {U" \t", U"v", "empty"},
        {U"a\nb", U"v", "line break"},
        {U"a\rb", U"v", "line break"},
        {U"\n key", U"v", "starts with a blank"},
        {U"a=b", U"v", "delimiter"},
        {U"a:b", U"v", "delimiter"},
        {U"#note", U"v", "comment"},
        {U";note", U"v", "comment"},
        {U"[x]", U"v", "section header"},
        {U"[x", U"]", "section header"},
        {U"k", U"x\r", "carriage return"},
        {U"k", U"x\r\n", "carriage return"},
        {U"k", U"a\r\nb", "carriage return"},
        {U"k", U"one\n# two", "comment"},
        {U"k", U"one\n  ; two", "comment"},
        {U"k", std::u32string(U"x") + char32_t(0xDC80), "surrogates"},
        {std::u32string(1, char32_t(0xD800)), U"v", "surrogates"},
    };
    for (const Case& c : cases) {
        const char* reason = ini::unreadable_entry(c.key, c.value);
        const std::string where = printable(c.key) + " = " + printable(c.value);
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << where << ": " << reason;
        } else {
            ASSERT_NE(reason, nullptr) << where;
            EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << where << ": " << reason;
        }
    }
}

TEST(IniEntry, BlankIsWhatStrSpaceHolds) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', char32_t(0x1C), char32_t(0x85), char32_t(0xA0),
                       char32_t(0x2028), char32_t(0x3000)}) {
        EXPECT_TRUE(ini::blank(c)) << static_cast<unsigned long>(c);
    }
    for (char32_t c : {U'a', U'_', char32_t(0x08), char32_t(0x1B), char32_t(0x200B), char32_t(0xFEFF)}) {
        EXPECT_FALSE(ini::blank(c)) << static_cast<unsigned long>(c);
    }
}

// Each byte value, at each place of a word and of the tail that the plain check reads apart, in a
// comment line (a line end there starts another comment): plain exactly when the byte is.
TEST(PlainIni, TakesPrintableAsciiTabsAndLineEndsAlone) {
    for (int byte = 0; byte < 256; ++byte) {
        const bool plain = (byte >= 0x20 && byte <= 0x7e) || byte == '\t' || byte == '\n';
        for (size_t at = 0; at < 16; ++at) {
            std::string text = "[a]\n#" + std::string(16, '#') + "\n";
            text[5 + at] = static_cast<char>(byte);
            EXPECT_EQ(ini::PlainIni::read(text).has_value(), plain) << "byte " << byte << " at " << at;
        }
    }
}

TEST(PlainIni, ReadsValuesAsTheParserDoes) {
    const std::optional<ini::PlainIni> ini = ini::PlainIni::read(
        "[DEFAULT]\nshared = d\n[agent]\nServer = a\nmotd = one\n  two\n\n\tthree\n\n[empty]\n[DEFAULT]\nlate: l\n");
    ASSERT_TRUE(ini.has_value());
    EXPECT_TRUE(ini->has_section("agent"));
    EXPECT_TRUE(ini->has_section("empty"));
    EXPECT_FALSE(ini->has_section("DEFAULT"));
    EXPECT_EQ(ini->value("agent", "server"), std::optional<std::string_view>("a"));
    EXPECT_EQ(ini->value("agent", "motd"), std::optional<std::string_view>("one\ntwo\n\nthree"));
    EXPECT_EQ(ini->value("empty", "shared"), std::optional<std::string_view>("d"));
    EXPECT_EQ(ini->value("DEFAULT", "late"), std::optional<std::string_view>("l"));
    EXPECT_EQ(ini->value("agent", "Server"), std::nullopt);  // the caller folds the key
    EXPECT_EQ(ini->value("missing", "shared"), std::nullopt);
    for (const char* doubled : {"[a]\nk = 1\nK = 2\n", "[a]\n[a]\n", "[DEFAULT]\nk = 1\n[DEFAULT]\nk = 2\n"}) {
        EXPECT_FALSE(ini::PlainIni::read(doubled).has_value()) << doubled;
    }
}

TEST(PlainIni, WritesWhatTheParserWrites) {
    struct Rewrite {
        const char* text;
        const char* section;
        const char* key;
        const char* value;
        const char* written;  // nullptr: no such section
    };
    const Rewrite cases[] = {
        {"[agent]\nServer = a\n# c\nversion : 1\n", "agent", "server", "z", "[agent]\nserver = z\nversion = 1\n\n"},
        {"[agent]\nk = v\n[b]\n", "agent", "new", "", "[agent]\nk = v\nnew = \n\n[b]\n\n"},
        {"[agent]\nmotd = one\n  two\n\n  three\n", "agent", "k", "v", "[agent]\nmotd = one\n\ttwo\n\t\n\tthree\nk = v\n\n"},
        {"[a]\n[DEFAULT]\nx = 1\n[b]\ny = 2\n", "b", "x", "3", "[DEFAULT]\nx = 1\n\n[a]\n\n[b]\ny = 2\nx = 3\n\n"},
        {"[DEFAULT]\n[a]\n", "a", "k", "v", "[a]\nk = v\n\n"},
        {"[a]\n", "DEFAULT", "k", "v", "[DEFAULT]\nk = v\n\n[a]\n\n"},
        {"[a]\n", "b", "k", "v", nullptr},
        {"[a]\n", "", "k", "v", nullptr},
    };
    for (const Rewrite& c : cases) {
        const std::optional<ini::PlainIni> ini = ini::PlainIni::read(c.text);
        ASSERT_TRUE(ini.has_value()) << c.text;
        const std::optional<std::string> written = ini->written_with(c.section, c.key, c.value);
        if (c.written == nullptr) {
            EXPECT_EQ(written, std::nullopt) << c.text;
        } else {
            EXPECT_EQ(written, std::optional<std::string>(c.written)) << c.text;
        }
    }
}

}  // namespace
