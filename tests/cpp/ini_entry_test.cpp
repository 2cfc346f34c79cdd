#include "ini_entry.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
