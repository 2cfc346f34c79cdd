#include "mask.hpp"

#include <gtest/gtest.h>

namespace {

std::u32string masked(const std::u32string& text, std::vector<std::u32string> forms) {
    return mask::apply(text, forms);
}

TEST(Mask, WholeFormsAnywhere) {
    EXPECT_EQ(masked(U"a Sekr1t b Sekr1t", {U"Sekr1t"}), U"a **** b ****");
    EXPECT_EQ(masked(U"xSekr1ty", {U"Sekr1t"}), U"x****y");
    EXPECT_EQ(masked(U"nothing here", {U"Sekr1t"}), U"nothing here");
}

TEST(Mask, QuotedStartsAndEndsOfFourOrMore) {
    // The INI reader quotes a value from its first bad character on.
    EXPECT_EQ(masked(U"found: '%key3'", {U"back\\slash%key3"}), U"found: '****'");
    // A value cut short, quoted or at the text's edges.
    EXPECT_EQ(masked(U"\"back\\sl\"", {U"back\\slash%key3"}), U"\"****\"");
    EXPECT_EQ(masked(U"back\\sl", {U"back\\slash%key3"}), U"****");
    // Not quoted, or shorter than four: ordinary text stays.
    EXPECT_EQ(masked(U"get_manifest_from_db", {U"from manifest"}), U"get_manifest_from_db");
    EXPECT_EQ(masked(U"'ey3'", {U"back\\slash%key3"}), U"'ey3'");
}

TEST(Mask, ShortFormsAreIgnoredAndRunsMerge) {
    EXPECT_EQ(masked(U"abc abc", {U"abc"}), U"abc abc");
    EXPECT_EQ(masked(U"key1key2", {U"key1", U"key2"}), U"****");
}

}  // namespace
