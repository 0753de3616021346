/*
 * Pins the exact bytes of the JSON writers, where one blank or one escape more makes a different
 * text. canonical is compact and uses long escapes, canonical_spaced puts a blank after commas and
 * colons and uses short escapes, and state_file indents over several lines. They sort keys
 * whatever order the input holds, and canonical_spaced writes finite doubles with the same text as
 * text::shortest_number_text.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

using namespace quorvanta;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonText, CanonicalSortsKeysAtEveryLevelWithoutBlanks) {
    const ordered_json value = ordered_json::parse(
        R"({"b": [{"z": 1, "a": 2}, "x"], "a": {"d": null, "c": true}, "": false})");
    EXPECT_EQ(json_text::canonical(value),
              R"({"":false,"a":{"c":true,"d":null},"b":[{"a":2,"z":1},"x"]})");
    // ordered_json keeps insertion order while json sorts its keys, so equal results show that the
    // writer does the sorting and does not lean on the container.
    EXPECT_EQ(json_text::canonical(json(value)), json_text::canonical(value));
}

TEST(JsonText, CanonicalWritesEverythingOutsidePrintableAsciiAsLowercaseEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain ~", R"("plain ~")"},
        {"quote \" and \\", R"("quote \" and \\")"},
        {"caf\u00e9", R"("caf\u00e9")"},
        {"line\nbreak\ttab", R"("line\u000abreak\u0009tab")"},
        {"\x7f", R"("\u007f")"},
        {"\u20ac", R"("\u20ac")"},
        {"\U0001F600", R"("\ud83d\ude00")"},
        {"\xff", R"("\ufffd")"},  // invalid UTF-8 never reaches the digest as raw bytes
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(json_text::canonical(json(input)), expected) << "input: " << input;
    }
    // Keys go through the same escaping as values.
    EXPECT_EQ(json_text::canonical(json{{"\u00e9", 1}}), R"({"\u00e9":1})");
}

TEST(JsonText, CanonicalSpacedSortsEveryLevelAndUsesShortEscapes) {
    const ordered_json value = ordered_json::parse(
        R"({"b": [1, 2.5, null], "a": {"z": "\u00e9\n\u007f\ud83d\ude00", "y": true}})");
    EXPECT_EQ(json_text::canonical_spaced(json(value)),
              R"({"a": {"y": true, "z": "\u00e9\n\u007f\ud83d\ude00"}, "b": [1, 2.5, null]})");
    EXPECT_EQ(json_text::canonical_spaced(json::parse(R"("\u0001\b\f\r")")), R"("\u0001\b\f\r")");
    // An evidence line is the spaced form plus one line feed, so each record ends its own line.
    EXPECT_EQ(json_text::evidence_line({{"pid", 7}, {"kind", "x"}}),
              "{\"kind\": \"x\", \"pid\": 7}\n");
}

TEST(JsonText, NumbersUseTheShortestRoundTripText) {
    // The cases sit on both sides of each switch of notation: 1e15 is written out but 1e16 takes
    // an exponent, and 0.0001 is written out but 0.00001 becomes 1e-05. Whole values keep ".0",
    // negative zero keeps its sign, and exponents have at least two digits.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e20, "1e+20"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {-2.75e300, "-2.75e+300"},
        {5e-324, "5e-324"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::shortest_number_text(input), expected) << "input: " << input;
        EXPECT_EQ(json_text::canonical_spaced(json(input)), expected) << "input: " << input;
    }
    EXPECT_EQ(text::shortest_number_text(std::nan("")), "nan");
    EXPECT_EQ(json_text::canonical_spaced(json(std::numeric_limits<double>::infinity())),
              "Infinity");
    EXPECT_EQ(json_text::canonical_spaced(json(-std::numeric_limits<double>::infinity())),
              "-Infinity");
}

TEST(JsonText, IntegersKeepEveryDigit) {
    // Both limits lie beyond 2^53, so a detour through double would change their last digits.
    EXPECT_EQ(json_text::canonical(json(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(json_text::canonical(json(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
}

TEST(JsonText, StateFilesAreIndentedByTwoWithSortedKeys) {
    const ordered_json value = ordered_json::parse(
        R"({"version": 1, "format": "x\u00e9", "items": [1, {}], "empty": []})");
    // Empty containers stay on one line, and the text ends with a line feed.
    EXPECT_EQ(json_text::state_file(json(value)),
              "{\n"
              "  \"empty\": [],\n"
              "  \"format\": \"x\\u00e9\",\n"
              "  \"items\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"version\": 1\n"
              "}\n");
}
