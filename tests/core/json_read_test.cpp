/*
 * Pins where parse_bounded stops: it yields a value for complete UTF-8 JSON nested no deeper than
 * the given limit, and an empty result, not an exception, for the other inputs tried.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvanta::json_read {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRead, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
    EXPECT_TRUE(parse_bounded(nested_arrays(8), 8).has_value());
    EXPECT_FALSE(parse_bounded(nested_arrays(9), 8).has_value());
    // Objects use up the same depth budget as arrays: three nested objects need a limit of 3.
    EXPECT_FALSE(parse_bounded(R"({"a":{"b":{"c":1}}})", 2).has_value());
    EXPECT_TRUE(parse_bounded(R"({"a":{"b":{"c":1}}})", 3).has_value());
}

TEST(JsonRead, TextThatIsNotUtf8OrNotJsonIsRefused) {
    EXPECT_FALSE(parse_bounded("\"caf\xE9\"", 8).has_value());
    EXPECT_FALSE(parse_bounded("{\"a\":", 8).has_value());
    EXPECT_FALSE(parse_bounded("", 8).has_value());
    EXPECT_EQ(parse_bounded(R"({"name":"café"})", 8)->at("name"), "café");
}

}  // namespace
}  // namespace quorvanta::json_read
