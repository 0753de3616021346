/*
 * Pins the text helpers and the Regex wrapper by comparing literal inputs with the exact output
 * expected. The tests share no state, so each line stands as its own rule.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/regex.hpp"

using namespace quorvanta;

TEST(Text, WhitespaceIsUnicodeWhiteSpace) {
    // U+00A0 and U+3000 are blanks; U+200B (zero-width space) is not.
    EXPECT_EQ(text::collapse_whitespace("  a\t\n b\u00a0\u3000c  "), "a b c");
    EXPECT_EQ(text::trim("\u200bx\u200b"), "\u200bx\u200b");
    // U+001F separates words too, and neither the double blank nor the outer blanks yield empty
    // parts.
    EXPECT_EQ(text::split_whitespace(" one  two\x1f three "),
              (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Text, CaseFoldingIsFullUnicode) {
    EXPECT_EQ(text::casefold("Straße"), "strasse");
    EXPECT_EQ(text::upper("straße"), "STRASSE");
    // Only A to Z change here: É stays as it is while COLE after it becomes lower case.
    EXPECT_EQ(text::ascii_lower("ÉCOLE Ab"), "École ab");
}

TEST(Text, CutsCountCodePointsAndRepairBadBytes) {
    // é takes two bytes in UTF-8, so a cut after two bytes would split it.
    EXPECT_EQ(text::cut("héllo", 2), "hé");
    EXPECT_EQ(text::length("héllo"), 5u);
    EXPECT_EQ(text::sanitize_utf8("a\xffz"), "a\uFFFDz");
    EXPECT_FALSE(text::is_valid_utf8("a\xff"));
}

TEST(Text, ConcatAndJoinKeepEveryPartInOrder) {
    EXPECT_EQ(text::concat({"row:", "", "a|b", "7"}), "row:a|b7");
    EXPECT_EQ(text::join({"x", "", "z"}, "|"), "x||z");
    EXPECT_EQ(text::join({"only"}, ", "), "only");
    EXPECT_EQ(text::join({}, "|"), "");
}

TEST(Text, SwitchValues) {
    for (const char* on : {"1", " ON ", "yes", "True"}) EXPECT_TRUE(text::is_truthy(on)) << on;
    // A word outside the accepted set, such as "enabled", counts as off.
    for (const char* off : {"", "0", "no", "enabled"}) EXPECT_FALSE(text::is_truthy(off)) << off;
}

TEST(Regex, WordBoundariesAreUnicodeAware) {
    const Regex refund(R"(\brefund\b)", Regex::IGNORECASE);
    EXPECT_TRUE(refund.contains("Store REFUND 12"));
    EXPECT_FALSE(refund.contains("refunds"));
    // é is a word character, so no boundary lies between it and the c.
    EXPECT_FALSE(Regex(R"(\bcafe\b)").contains("écafe"));
    const Regex digits(R"(\d+)");
    EXPECT_EQ(digits.replace("a1b22c", "#"), "a#b#c");
    EXPECT_EQ(Regex(R"(\s*,\s*)").split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
    const auto m = Regex(R"((?<year>\d{4})-(\d{2}))").search("on 2026-03");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->named("year"), "2026");
    EXPECT_EQ(m->str(2), "03");
    EXPECT_FALSE(Regex(R"(\d{4})").fullmatch("20261"));
}
