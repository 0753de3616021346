#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace quorvanta;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonText, CanonicalSortsKeysAtEveryLevelWithoutBlanks) {
    // ordered_json keeps the members as parsed (b, a, then the empty key), so the sorting seen
    // below has to come from canonical itself.
    const ordered_json value = ordered_json::parse(
        R"({"b": [{"z": 1, "a": 2}, "x"], "a": {"d": null, "c": true}, "": false})");
    EXPECT_EQ(json_text::canonical(value),
              R"({"":false,"a":{"c":true,"d":null},"b":[{"a":2,"z":1},"x"]})");
    EXPECT_EQ(json_text::canonical(json(value)), json_text::canonical(value));
}

TEST(JsonText, CanonicalWritesEverythingOutsidePrintableAsciiAsLowercaseEscapes) {
    // Left is the real text, right the JSON expected for it. U+1F600 lies above U+FFFF and needs a
    // surrogate pair: less 0x10000 it is 0xF600, whose upper bits give d83d and lower ten bits
    // de00.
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
    // Member names go through the same escaping as values.
    EXPECT_EQ(json_text::canonical(json{{"\u00e9", 1}}), R"({"\u00e9":1})");
}

TEST(JsonText, PythonDumpsMatchesJsonDumpsSeparatorsAndEscapes) {
    const json value = json::parse(R"({"b": [1, 2.5, null], "a": {"z": "\u00e9\n\u007f\ud83d\ude00", "y": true}})");
    EXPECT_EQ(json_text::python_dumps(value, true, true),
              R"({"a": {"y": true, "z": "\u00e9\n\u007f\ud83d\ude00"}, "b": [1, 2.5, null]})");
    // With the last argument false, the accented letter, DEL and the emoji stay as raw characters,
    // but the newline is still escaped.
    EXPECT_EQ(json_text::python_dumps(value, true, false),
              "{\"a\": {\"y\": true, \"z\": \"\u00e9\\n\x7f\U0001F600\"}, \"b\": [1, 2.5, null]}");
    EXPECT_EQ(json_text::python_dumps(json::parse(R"("\u0001\b\f\r")"), true, false),
              R"("\u0001\b\f\r")");
}

TEST(JsonText, PythonDumpsKeepsMemberOrderUnlessAskedToSort) {
    // A plain json would sort the members while parsing, and the unsorted case could not be seen.
    const ordered_json value = ordered_json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})");
    EXPECT_EQ(json_text::python_dumps(value, false, true), R"({"b": 1, "a": {"d": 2, "c": 3}})");
    EXPECT_EQ(json_text::python_dumps(value, true, true), R"({"a": {"c": 3, "d": 2}, "b": 1})");
}

TEST(JsonText, FloatsAreWrittenAsPythonReprWritesThem) {
    // Fixed notation holds from 0.0001 up to 1e15; 0.00001 and 1e16 switch to an exponent, which
    // has a sign and at least two digits.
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
        EXPECT_EQ(json_text::python_float_repr(input), expected) << "input: " << input;
        EXPECT_EQ(json_text::python_dumps(json(input), true, true), expected) << "input: " << input;
    }
    EXPECT_EQ(json_text::python_float_repr(std::nan("")), "nan");
    EXPECT_EQ(json_text::python_dumps(json(std::numeric_limits<double>::infinity()), true, true),
              "Infinity");
    EXPECT_EQ(json_text::python_dumps(json(-std::numeric_limits<double>::infinity()), true, true),
              "-Infinity");
}

TEST(JsonText, IntegersKeepEveryDigit) {
    EXPECT_EQ(json_text::canonical(json(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    // This value does not fit a double: a detour through one would print 18446744073709551616.
    EXPECT_EQ(json_text::canonical(json(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
}

TEST(JsonText, StateFilesAreIndentedByTwoWithSortedKeys) {
    const ordered_json value =
        ordered_json::parse(R"({"version": 1, "format": "x\u00e9", "items": [1, {}], "empty": []})");
    // Empty containers stay on one line, and no newline follows the closing brace.
    EXPECT_EQ(json_text::dumps_indent2_sorted(value),
              "{\n"
              "  \"empty\": [],\n"
              "  \"format\": \"x\\u00e9\",\n"
              "  \"items\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"version\": 1\n"
              "}");
    EXPECT_EQ(json_text::dumps_indent2_sorted(json{{"a", "\u00e9"}}, /*ensure_ascii=*/false),
              "{\n  \"a\": \"\u00e9\"\n}");
}
