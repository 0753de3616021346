#include "ledger/matching/similarity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace quorvanta::ledger;

namespace {

struct RatioCase {
    std::string left;
    std::string right;
    double expected;
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(SimilaritySequenceRatio, MatchesTheGestaltRatio) {
    const RatioCase cases[] = {
        {"abcd", "bcde", 0.75},
        {"abcd", "abcd", 1.0},
        {"abcd", "wxyz", 0.0},
        {"", "", 1.0},
        {"abc", "", 0.0},
        // Longest run "ab", then "cd" in the pieces to its right: 2 * 4 / 9.
        {"abxcd", "abcd", 8.0 / 9.0},
        // Among equally long runs the earliest in the left text wins: "a" against the last "a"
        // of "bca" leaves nothing on either side; the other way round "b", then "a", match.
        {"aba", "bca", 2.0 / 6.0},
        {"bca", "aba", 4.0 / 6.0},
        {"costco gas", "costco whse", 16.0 / 21.0},
        // Code points, not bytes: "é" is one element.
        {"café", "cafe", 6.0 / 8.0},
    };
    for (const auto& [left, right, expected] : cases) {
        EXPECT_DOUBLE_EQ(sequence_ratio(left, right), expected)
            << "input: " << left << " | " << right;
    }
}

TEST(SimilaritySequenceRatio, PopularElementsOfLongRightTextsStartNoRun) {
    // With 200 elements, "c" (198 times, more than 200 / 100 + 1) may not start a run: only the
    // "x" matches. One element shorter, the four "c"s match too.
    const RatioCase cases[] = {
        {"xcccc", "xy" + std::string(198, 'c'), 2.0 / 205.0},
        {"xcccc", "xy" + std::string(197, 'c'), 10.0 / 204.0},
        // A popular element still lengthens a run found without it.
        {"xcc", "xcc" + std::string(197, 'c'), 6.0 / 203.0},
        // Nor is a popular element lost where the search starts on it with nothing found.
        {"cc", std::string(200, 'c'), 4.0 / 202.0},
        {"x\u00e9\u00e9\u00e9\u00e9", "xy" + repeat("\u00e9", 198), 2.0 / 205.0},
        // Only the right text's length counts.
        {"xy" + std::string(198, 'c'), "xcccc", 10.0 / 205.0},
    };
    for (const auto& [left, right, expected] : cases) {
        EXPECT_DOUBLE_EQ(sequence_ratio(left, right), expected)
            << "input: " << left.size() << " vs " << right.size() << " characters";
    }
}

TEST(SimilarityWordSetOverlap, CountsDistinctSharedWordsOverAllDistinctWords) {
    const RatioCase cases[] = {
        {"costco gas", "costco whse", 1.0 / 3.0},
        {"a b b c", "c b", 2.0 / 3.0},
        {"kwik trip", "trip kwik", 1.0},
        {"", "", 0.0},
        {"one", "", 0.0},
    };
    for (const auto& [left, right, expected] : cases) {
        EXPECT_DOUBLE_EQ(word_set_overlap(left, right), expected)
            << "input: " << left << " | " << right;
    }
}

TEST(SimilarityMerchant, ComparesTheMerchantKeys) {
    const RatioCase cases[] = {
        {"Trader Joes", "TRADER JOE S #552", 1.0},  // "trader joe" lies inside "trader joes"
        {"Costco Gas", "COSTCO WHSE #0123", 16.0 / 21.0},
        {"KWIK TRIP 123", "Kwik Trip", 1.0},
        {"abc", "abcd", 6.0 / 7.0},       // containment needs 4 characters on both sides
        {"gas fresh", "fssresh", 0.625},  // sequence ratio beats the overlap
        {"trip kwik", "kwik trip", 1.0},  // overlap beats the sequence ratio
        {"#1234", "Kwik Trip", 0.0},      // an empty key gives 0
        {"Kwik Trip", "ACH DEBIT", 0.0},
    };
    for (const auto& [left, right, expected] : cases) {
        EXPECT_DOUBLE_EQ(merchant_similarity(left, right), expected)
            << "input: " << left << " | " << right;
    }
    EXPECT_NEAR(merchant_similarity("Costco Gas", "COSTCO WHSE #0123"), 0.762, 0.0005);
}

TEST(SimilaritySequenceRatio, AgreesWithTheClassicAlgorithmOnAGoldenTable) {
    std::ifstream in(std::string(QUORVANTA_FIXTURES) + "/similarity/ratios.tsv");
    ASSERT_TRUE(in) << "missing golden table";
    std::string line;
    int pairs = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        const std::string left = line.substr(0, first);
        const std::string right = line.substr(first + 1, second - first - 1);
        const double expected = std::stod(line.substr(second + 1));
        EXPECT_DOUBLE_EQ(sequence_ratio(left, right), expected)
            << "input: " << left << " | " << right;
        ++pairs;
    }
    EXPECT_GT(pairs, 0) << "the golden table is empty";
}
