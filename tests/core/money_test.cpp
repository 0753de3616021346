/*
 * Pins how typed text, doubles and integers become whole cents or scaled integers, and which
 * sentence a refusal carries. parse_money_cents and optional_money_cents accept dollar signs,
 * commas and blanks, while scaled_integer takes a bare number, a scale and the label that opens
 * its error sentence. Halves round away from zero throughout. Decimal is checked for keeping
 * digits exactly, and the last test checks that amounts split in SQL and joined by exact_sum give
 * a total wider than 64 bits.
 */
#include "core/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/db.hpp"
#include "core/errors.hpp"

using namespace quorvanta;

namespace {

// The sentence a call throws, or "" when it returns.
template <class Call>
std::string sentence_of(Call&& call) {
    // Only ValidationError is caught. Another exception type leaves the helper and fails the test,
    // so a wrong error type cannot pass for a refusal.
    try {
        call();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(NumericMoney, TypedAmountsRoundHalvesAwayFromZero) {
    // Rounding happens in cents: 1,234.565 is 123456.5 cents and becomes 123457, and -0.005 is
    // -0.5 cents and becomes -1, not 0. The last row is the largest amount accepted,
    // 9000000000000000000 cents, a little under the int64 maximum.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1,234.565", 123457},
        {"$1,234.565", 123457},
        {"-0.005", -1},
        {"0.005", 1},
        {"0.004", 0},
        {"-$1.005", -101},
        {" $ 12 ", 1200},
        {"+3.10", 310},
        {"1e2", 10000},
        {".5", 50},
        {"90000000000000000.00", 9000000000000000000},
    };
    for (const auto& [text, cents] : cases) {
        EXPECT_EQ(parse_money_cents(text), cents) << "input: " << text;
    }
}

TEST(NumericMoney, BlankIsNothingOnlyWhenAllowed) {
    EXPECT_EQ(parse_money_cents("", true), std::nullopt);
    EXPECT_EQ(parse_money_cents(std::nullopt, true), std::nullopt);
    // Blankness is judged after the dollar sign and spaces are dropped, so a lone "$" counts as
    // nothing entered.
    EXPECT_EQ(parse_money_cents(" $ ", true), std::nullopt);
    EXPECT_EQ(sentence_of([] { parse_money_cents(""); }), "Enter a valid dollar amount.");
    EXPECT_EQ(sentence_of([] { parse_money_cents(std::nullopt); }), "Enter a valid dollar amount.");
}

TEST(NumericMoney, RefusesWithTheOwnersSentence) {
    const char* const invalid = "Enter a valid dollar amount.";
    const char* const range = "That dollar amount is outside the supported range.";
    // Text that cannot be read and amounts that are too large get different sentences. The limit
    // holds on both sides, and one cent past it is refused. NaN and infinity count as unreadable
    // here, whereas scaled_integer has a sentence of its own for them.
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3", invalid},
        {"twelve", invalid},
        {"1e", invalid},
        {"--1", invalid},
        {"nan", invalid},
        {"NaN", invalid},
        {"inf", invalid},
        {"-Infinity", invalid},
        {"1e20", range},
        {"90000000000000000.01", range},
        {"-90000000000000000.01", range},
        {"1e25", range},    // 1e27 cents: 28 digits, still exact
        {"1e26", invalid},  // 1e28 cents needs 29 digits
        {"1e999999999999999999999", invalid},
    };
    for (const auto& [text, sentence] : cases) {
        EXPECT_EQ(sentence_of([&] { parse_money_cents(text); }), sentence) << "input: " << text;
    }
}

TEST(NumericScaled, ScalesTextExactly) {
    struct Case {
        std::string text;
        std::int64_t scale;
        std::int64_t expected;
    };
    // The scale is applied before rounding, so "2.5" gives 2500 at scale 1000 but 3 at scale 1,
    // and "0.0005" at 1000 is 0.5 and becomes 1. A tiny exponent such as 1e-999999999 gives 0 and
    // is not refused.
    const Case cases[] = {
        {"2.5", 1000, 2500},
        {"2.5", 1, 3},
        {"-2.5", 1, -3},
        {"1.4999", 1, 1},
        {"0.0005", 1000, 1},
        {"12", 100, 1200},
        {"1E-3", 1000, 1},
        {"1e-999999999", 100, 0},
        {"9223372036854775807", 1, 9223372036854775807},
        // 29 significant digits: the product is held to 28 (0.5) before it is made whole.
        {"0.004" + std::string(28, '9'), 100, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scaled_integer(std::string_view(c.text), c.scale, "Quantity"), c.expected)
            << "input: " << c.text << " x " << c.scale;
    }
}

TEST(NumericScaled, RefusesWithTheFieldLabel) {
    // Commas are not dropped here, so "1,5" is not a number. The range is symmetric:
    // -9223372036854775808 is refused although an int64 could hold it. Very large values such as
    // 1e40 are out of range, not invalid as they are for parse_money_cents.
    const std::pair<const char*, const char*> cases[] = {
        {"a word", "Package size must be a valid number."},
        {"", "Package size must be a valid number."},
        {"1,5", "Package size must be a valid number."},
        {"infinity", "Package size must be a finite number."},
        {"-inf", "Package size must be a finite number."},
        {"nan", "Package size must be a finite number."},
        {"sNaN", "Package size must be a finite number."},
        {"9223372036854775808", "Package size is outside the supported range."},
        {"-9223372036854775808", "Package size is outside the supported range."},
        {"1e27", "Package size is outside the supported range."},
        {"1e40", "Package size is outside the supported range."},
    };
    for (const auto& [text, sentence] : cases) {
        EXPECT_EQ(sentence_of([&] { scaled_integer(std::string_view(text), 1, "Package size"); }),
                  sentence)
            << "input: " << text;
    }
}

TEST(NumericScaled, ReadsDoublesThroughTheirShortestDecimalText) {
    // 2.675 is stored as 2.67499999999999982236431605997495353221893310546875.
    EXPECT_EQ(scaled_integer(2.675, 100, "Amount"), 268);
    // The sum is stored as 0.30000000000000004, which scales to 30.000000000000004 and rounds to
    // 30.
    EXPECT_EQ(scaled_integer(0.1 + 0.2, 100, "Amount"), 30);
    // The stored double lies slightly nearer zero than -1.005, so scaling its exact value would
    // give -100. The shortest text gives -100.5, which rounds to -101.
    EXPECT_EQ(scaled_integer(-1.005, 100, "Amount"), -101);
    EXPECT_EQ(scaled_integer(1e-300, 100, "Amount"), 0);
    EXPECT_EQ(sentence_of([] { scaled_integer(std::nan(""), 100, "Amount"); }),
              "Amount must be a finite number.");
    EXPECT_EQ(
        sentence_of([] { scaled_integer(std::numeric_limits<double>::infinity(), 100, "Amount"); }),
        "Amount must be a finite number.");
    EXPECT_EQ(sentence_of([] { scaled_integer(1e300, 100, "Amount"); }),
              "Amount is outside the supported range.");
}

TEST(NumericScaled, ScalesIntegers) {
    EXPECT_EQ(scaled_integer(5, 100, "Amount"), 500);
    EXPECT_EQ(scaled_integer(std::int64_t{-7}, 1000, "Amount"), -7000);
    // The product does not fit in 64 bits and has to be refused, not wrapped around.
    EXPECT_EQ(
        sentence_of([] { scaled_integer(std::numeric_limits<std::int64_t>::max(), 10, "Amount"); }),
        "Amount is outside the supported range.");
    // Even at scale 1 the lowest int64 is refused, the same symmetric range as for text.
    EXPECT_EQ(
        sentence_of([] { scaled_integer(std::numeric_limits<std::int64_t>::min(), 1, "Amount"); }),
        "Amount is outside the supported range.");
}

TEST(NumericOptionalMoney, BlankIsNothingAndOtherTextIsAnAmount) {
    EXPECT_EQ(optional_money_cents(""), std::nullopt);
    // A comma is dropped along with the dollar sign and blanks, so punctuation alone is still
    // blank.
    EXPECT_EQ(optional_money_cents(" $, "), std::nullopt);
    EXPECT_EQ(optional_money_cents("$1,234.565"), 123457);
    EXPECT_EQ(optional_money_cents("-0.005"), -1);
    // Refusals use the scaled_integer sentences with the label "Amount", not the ones
    // parse_money_cents gives.
    EXPECT_EQ(sentence_of([] { optional_money_cents("abc"); }), "Amount must be a valid number.");
    EXPECT_EQ(sentence_of([] { optional_money_cents("Infinity"); }),
              "Amount must be a finite number.");
    EXPECT_EQ(sentence_of([] { optional_money_cents("1e20"); }),
              "Amount is outside the supported range.");
}

TEST(NumericDecimal, KeepsEveryDigitGiven) {
    const auto d = Decimal::parse("-000123.4500");
    ASSERT_TRUE(d);
    // Leading zeros and trailing fraction zeros are dropped, but the value and its sign stay.
    EXPECT_EQ(d->to_string(), "-123.45");
    EXPECT_EQ(Decimal::parse("1e3")->to_string(), "1000");
    EXPECT_EQ(Decimal::parse("0.000")->to_string(), "0");
    EXPECT_EQ(Decimal::from_double(0.1).to_string(), "0.1");
    EXPECT_EQ(Decimal::from_integer(std::numeric_limits<std::int64_t>::min()).to_string(),
              "-9223372036854775808");
    // These 38 digits are more than the 28 that scaled products are held to, so parsing itself
    // must not round.
    const std::string long_digits = "12345678901234567890123456789012345.678";
    EXPECT_EQ(Decimal::parse(long_digits)->to_string(), long_digits);
    EXPECT_EQ(Decimal::parse("Infinity")->kind(), Decimal::Kind::INFINITE);
    // Digits after "nan" are accepted, but other letters make the text unreadable.
    EXPECT_EQ(Decimal::parse("nan123")->kind(), Decimal::Kind::NOT_A_NUMBER);
    EXPECT_FALSE(Decimal::parse("nanx"));
    EXPECT_FALSE(Decimal::parse("."));
}

TEST(ExactSum, QuotientAndRemainderSumsInSqlAddUpPastSixtyFourBits) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // The cases cover an empty table, a remainder sum that passes 2^32, and totals beyond int64.
    // For the third case the quotients sum to -1 and the remainders to -1 + 5 + 4294967295 =
    // 4294967299, so the total is -4294967296 + 4294967299 = 3.
    const std::vector<std::vector<std::int64_t>> cases = {
        {},
        {-1},
        {-4294967297, 5, 4294967295},
        {max, max, max},
        {min, min, -1},
        {max, min, max, -4294967296, 12345},
    };
    auto db = Db::open(":memory:");
    db->execute_script("CREATE TABLE amounts (cents INTEGER NOT NULL)");
    for (const auto& values : cases) {
        // One database serves all the cases, so rows from the case before must go first.
        db->execute_script("DELETE FROM amounts");
        Int128 expected = 0;
        for (const auto value : values) {
            db->execute("INSERT INTO amounts VALUES (:v)", {{":v", value}});
            expected += value;
        }
        // SQLite's SUM fails on integer overflow, so each amount is split at 2^32 and the two
        // small sums are joined outside SQL. Division truncates toward zero and the remainder
        // keeps the sign of the amount, so quotient times 2^32 plus remainder restores it. SUM
        // over no rows is NULL, hence COALESCE.
        const auto row = *db->query_one(R"sql(
            SELECT COALESCE(SUM(cents / 4294967296), 0) AS q,
                   COALESCE(SUM(cents % 4294967296), 0) AS r
            FROM amounts)sql");
        EXPECT_EQ(integer_text(exact_sum(row["q"].as_int(), row["r"].as_int())),
                  integer_text(expected))
            << "values: " << values.size();
    }
    // These products need more than 64 bits, so the cast must come before the multiplication.
    EXPECT_EQ(integer_text(static_cast<Int128>(max) * max),
              "85070591730234615847396907784232501249");
    EXPECT_EQ(integer_text(static_cast<Int128>(min) * 2), "-18446744073709551616");
    EXPECT_EQ(integer_text(0), "0");
}
