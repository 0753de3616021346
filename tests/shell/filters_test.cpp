/*
 * Checks the functions that turn stored values into display text: amounts, unit prices, months,
 * timestamps, file sizes and evidence values. Each test walks a table of inputs and compares the
 * exact text, with rows at the points where rounding, sign or unit changes. Month and timestamp
 * text that can't be interpreted must come back unchanged. The timestamp tests depend on the
 * process-wide TZ variable, which LocalZone holds fixed while they run.
 */
#include "shell/filters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

using namespace quorvanta;
using nlohmann::json;

namespace {

// The magnitude of I64_MIN is one more than I64_MAX, so negating it in 64 bits overflows. The
// tables use both to hold the filters to a wider negation.
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();

/// Sets the computer's time zone for one test and puts the previous one back.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned. TZ belongs to the whole process, so no other thread may be
        // using local time meanwhile.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ value.
        tzset();
    }
    ~LocalZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            // A variable that was unset is unset again, not set to empty, since an empty TZ means
            // UTC and not the system's zone.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction, which is different from holding an empty string.
    std::optional<std::string> previous_;
};

}  // namespace

TEST(Filters, MoneyWritesSignDollarsThousandsAndCents) {
    const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
        {std::nullopt, "$0.00"},
        {0, "$0.00"},
        {5, "$0.05"},
        {-5, "-$0.05"},
        {100, "$1.00"},
        {-123456, "-$1,234.56"},
        {100000000, "$1,000,000.00"},
        {I64_MAX, "$92,233,720,368,547,758.07"},
        {I64_MIN, "-$92,233,720,368,547,758.08"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::money(input), expected) << "input: " << input.value_or(-1);
    }
    // Sums beyond 64 bits, to the ends of 128.
    const Int128 max128 = (static_cast<Int128>(I64_MAX) << 64) | static_cast<Int128>(~0ULL);
    // The casts widen before the arithmetic, so adding 100 cents to I64_MAX gives one dollar more
    // instead of overflowing. The last row is written as -max128 - 1 because the lowest value has
    // no positive counterpart.
    const std::pair<Int128, const char*> sums[] = {
        {static_cast<Int128>(I64_MAX) + 100, "$92,233,720,368,547,759.07"},
        {static_cast<Int128>(I64_MIN) * 3, "-$276,701,161,105,643,274.24"},
        {max128, "$1,701,411,834,604,692,317,316,873,037,158,841,057.27"},
        {-max128 - 1, "-$1,701,411,834,604,692,317,316,873,037,158,841,057.28"},
    };
    for (const auto& [input, expected] : sums) EXPECT_EQ(filters::money(input), expected);
}

TEST(Filters, CentsInputIsThePlainValueOfAnAmountField) {
    // No dollar sign and no thousands separators here. A missing amount gives an empty text, so it
    // stays distinct from a stored zero, unlike in money.
    const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
        {std::nullopt, ""}, {0, "0.00"},           {7, "0.07"},
        {-7, "-0.07"},      {-123456, "-1234.56"}, {I64_MIN, "-92233720368547758.08"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::cents_input(input), expected) << "input: " << input.value_or(-1);
    }
}

TEST(Filters, UnitPriceChoosesDecimalsBeforeRoundingHalvesAwayFromZero) {
    // 100000 units make a dollar. Magnitudes below that get four decimals, others two, and the
    // choice is made on the unrounded value: 99995 is 0.99995, so it shows as $1.0000. 100500 is
    // 1.005 and rounds up to $1.01, while 100499 stays at $1.00.
    const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
        {std::nullopt, "$0.0000"},
        {99995, "$1.0000"},  // below a dollar before rounding: four decimals
        {150000, "$1.50"},
        {100000, "$1.00"},
        {12345, "$0.1235"},
        {12344, "$0.1234"},
        {-12345, "$-0.1235"},  // sign after the dollar sign, halves away from zero
        {-99995, "$-1.0000"},
        {100500, "$1.01"},
        {-100500, "$-1.01"},
        {100499, "$1.00"},
        {123456789000, "$1,234,567.89"},
        {I64_MIN, "$-92,233,720,368,547.76"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::unit_price(input), expected) << "input: " << input.value_or(-1);
    }
}

TEST(Filters, MonthNameNamesValidMonthsAndReturnsAnythingElseUnchanged) {
    // A one-digit month is accepted, but a full date is not cut down to its month. Month 13, month
    // 00 and a missing year leave the input as it was.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-03", "March 2026"},
        {"2026-3", "March 2026"},
        {"2026-12", "December 2026"},
        {"2026-01", "January 2026"},
        {"2026-13", "2026-13"},
        {"2026-00", "2026-00"},
        {"2026", "2026"},
        {"2026-03-05", "2026-03-05"},
        {"March", "March"},
        {"", ""},
        {"2026-x", "2026-x"},
        {"-03", "-03"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::month_name(input), expected) << "input: " << input;
    }
}

TEST(Filters, HumanDatetimeShowsOffsetTimesLocallyAndNaiveTimesAsTheyStand) {
    // EST5 is a POSIX rule of five hours behind UTC with no daylight saving, so the results need
    // no zone database.
    const LocalZone zone("EST5");
    // Only times with an offset are moved: 02:07+05:00 on March 6 is 21:07 UTC on March 5, hence
    // 4:07 PM. The move can cross a year, as in the December 31 row. February 30, hour 24 and an
    // offset of 25 hours are refused and returned as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-03-05T21:07:00", "Mar 5, 2026 \u00b7 9:07 PM"},
        {"2026-03-05 09:07", "Mar 5, 2026 \u00b7 9:07 AM"},
        {"2026-03-05T00:30:00.123456", "Mar 5, 2026 \u00b7 12:30 AM"},
        {"2026-03-05T12:00:00", "Mar 5, 2026 \u00b7 12:00 PM"},
        {"2026-03-05", "Mar 5, 2026 \u00b7 12:00 AM"},
        {"2026-03-05T21:07:00Z", "Mar 5, 2026 \u00b7 4:07 PM"},
        {"2026-03-05T21:07:00+00:00", "Mar 5, 2026 \u00b7 4:07 PM"},
        {"2026-03-06T02:07:00+05:00", "Mar 5, 2026 \u00b7 4:07 PM"},
        {"2026-01-01T03:00:00+00:00", "Dec 31, 2025 \u00b7 10:00 PM"},
        {"not a date", "not a date"},
        {"2026-02-30T10:00:00", "2026-02-30T10:00:00"},
        {"2026-03-05T24:00:00", "2026-03-05T24:00:00"},
        {"2026-03-05T21:07:00+25:00", "2026-03-05T21:07:00+25:00"},
        {"2026-03-05T21:07:00 junk", "2026-03-05T21:07:00 junk"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::human_datetime(input), expected) << "input: " << input;
    }
}

TEST(Filters, UtcDatetimeTakesNaiveDatabaseTimestampsAsUtc) {
    const LocalZone zone("EST5");
    // The same text without an offset gives 9:07 PM in human_datetime but 4:07 PM here. A written
    // offset still wins. Seconds are dropped, not rounded: 03:59:59 becomes 10:59 PM.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-03-05 21:07:00", "Mar 5, 2026 \u00b7 4:07 PM"},
        {"2026-03-05T21:07:00Z", "Mar 5, 2026 \u00b7 4:07 PM"},
        {"2026-03-05T21:07:00-05:00", "Mar 5, 2026 \u00b7 9:07 PM"},
        {"2026-03-06 03:59:59", "Mar 5, 2026 \u00b7 10:59 PM"},
        {"yesterday", "yesterday"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::utc_datetime(input), expected) << "input: " << input;
    }
}

TEST(Filters, FileSizeStepsByPowersOf1024UpToGigabytes) {
    // The unit is chosen before rounding, so 1048575 bytes, just under a megabyte, show as 1024.0
    // KB. Gigabytes are the last step, and larger sizes simply grow in number.
    const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
        {std::nullopt, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5LL * 1024 * 1024 * 1024, "5.0 GB"},
        {1024LL * 1024 * 1024 * 1024, "1024.0 GB"},
        {I64_MAX, "8589934592.0 GB"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(filters::file_size(input), expected) << "input: " << input.value_or(-1);
    }
}

TEST(Filters, QualityEvidenceValueShowsCentsAsMoneyAndEmptiesAsADash) {
    // Numbers under a key ending in _cents become money; null becomes a dash even there. -0.5 is
    // cut to zero and so loses its sign, and 1e20 exceeds 64 bits, so it needs the wide form of
    // money. Lists and objects follow Python's notation, with double quotes around text that holds
    // an apostrophe.
    const std::tuple<json, const char*, const char*> cases[] = {
        {json(-123456), "amount_cents", "-$1,234.56"},
        {json(1999.9), "amount_cents", "$19.99"},  // cut to whole cents, not rounded
        {json(-0.5), "amount_cents", "$0.00"},
        {json(1e20), "amount_cents", "$1,000,000,000,000,000,000.00"},
        {json(true), "flag_cents", "True"},      // a boolean is no amount
        {json("1234"), "amount_cents", "1234"},  // nor is text
        {json(1234), "amount", "1234"},
        {json(0.5), "ratio", "0.5"},
        {json(nullptr), "amount_cents", "\u2014"},
        {json(""), "merchant", "\u2014"},
        {json(" "), "merchant", " "},
        {json("Caf\u00e9"), "merchant", "Caf\u00e9"},
        {json(false), "closed", "False"},
        {json::parse(R"([1, "it's", null, true, 1.5, {"k": "v"}])"), "items",
         R"([1, "it's", None, True, 1.5, {'k': 'v'}])"},
    };
    for (const auto& [value, key, expected] : cases) {
        EXPECT_EQ(filters::quality_evidence_value(value, key), expected)
            << "value: " << value.dump() << " key: " << key;
    }
}
