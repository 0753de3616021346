// The indexed categoriser against a plain reading of its rules that compares
// every incoming row with every history row, over random histories built to
// land near every threshold.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ledger/categories/categorizer.hpp"
#include "ledger/categories/categorizer_fixtures.hpp"
#include "ledger/matching/normalization.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

// The reference works from these plain copies and never reads the database, so a fault in how the
// categoriser loads its history also shows up as a disagreement.
struct HistoryRow {
    int day;
    std::string merchant;
    std::int64_t amount_cents;
    std::string category;
};

// Gives a whole percentage and needs a total above zero. 49 of 50 gives 98, while 5 of 8 is
// exactly 62.5 and gives 62.
int share_score(int top, int total) {
    // The default rounding mode rounds an exact half to the even neighbour.
    return static_cast<int>(std::nearbyint(static_cast<double>(top) / total * 100.0));
}

/// The categories by count, most first; ties in name order.
std::vector<std::pair<std::string, int>> tally(const std::vector<const HistoryRow*>& rows) {
    // The map yields its entries in name order, and the stable sort below keeps that order among
    // equal counts.
    std::map<std::string, int> counts;
    for (const auto* row : rows) ++counts[row->category];
    std::vector<std::pair<std::string, int>> out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// Tries the rules in a fixed order and returns the first answer: strong matches, close matches,
// cash flow, then merchant history. A rule that cannot decide falls through to the next, and only
// the merchant rule ends in no answer.
std::optional<Expected> reference_suggest(const std::vector<HistoryRow>& history, int day,
                                          const std::string& merchant, std::int64_t amount) {
    const std::string key = merchant_key(merchant);
    const auto similarity = [&](const HistoryRow& row) {
        return categorizer_key_similarity(key, merchant_key(row.merchant));
    };

    std::vector<const HistoryRow*> strong;
    std::vector<const HistoryRow*> close;
    // Starts above the three-day window, so the first strong row always replaces it.
    int nearest = 99;
    for (const auto& row : history) {
        const int days = std::abs(row.day - day);
        // Amounts are compared with their sign, so money in never matches money out.
        if (row.amount_cents != amount || days > 3) continue;
        if (similarity(row) >= 0.55) {
            strong.push_back(&row);
            nearest = std::min(nearest, days);
        }
        // Closeness ignores the merchant, so one row can be in both lists. Strong rows that
        // disagree may therefore still leave a single close row to answer.
        if (days <= 1) close.push_back(&row);
    }
    if (!strong.empty() && tally(strong).size() == 1) {
        return Expected{strong.front()->category, nearest == 0 ? 98 : 95,
                        std::string(METHOD_MATCHING_TRANSACTION), static_cast<int>(strong.size())};
    }
    if (!close.empty() && close.size() <= 2 && tally(close).size() == 1) {
        return Expected{close.front()->category, 91, std::string(METHOD_MATCHING_TRANSACTION),
                        static_cast<int>(close.size())};
    }

    std::vector<const HistoryRow*> same_direction;
    for (const auto& row : history) {
        // A zero amount falls on the money-out side, for history rows and incoming rows alike.
        if ((row.amount_cents > 0) == (amount > 0)) same_direction.push_back(&row);
    }
    if (amount > 0 && same_direction.size() >= 20) {
        const auto counts = tally(same_direction);
        const int total = static_cast<int>(same_direction.size());
        // 49 of 50 just reaches the limit, while 48 of 49 is about 0.9796 and goes on to the
        // merchant rule.
        if (static_cast<double>(counts.front().second) / total >= 0.98) {
            return Expected{counts.front().first, share_score(counts.front().second, total),
                            std::string(METHOD_CASH_FLOW_HISTORY), total};
        }
    }

    std::vector<const HistoryRow*> merchant_rows;
    for (const auto* row : same_direction) {
        if (similarity(*row) >= 0.86) merchant_rows.push_back(row);
    }
    // Beyond demanding evidence, this guarantees that counts[0] exists and that the total is not
    // zero.
    if (merchant_rows.size() < 2) return std::nullopt;
    const auto counts = tally(merchant_rows);
    const int total = static_cast<int>(merchant_rows.size());
    // The runner-up counts as zero when there is one category. Three rows to one give share 0.75
    // and lead 2, which passes; two to one give 0.67 and are refused.
    const int lead = counts[0].second - (counts.size() > 1 ? counts[1].second : 0);
    if (static_cast<double>(counts[0].second) / total < 0.75 || lead < 2) return std::nullopt;
    // The cap keeps a unanimous merchant, whose share alone would score 100, below the 95 and 98
    // of strong matches.
    return Expected{counts[0].first, std::min(94, share_score(counts[0].second, total)),
                    std::string(METHOD_MERCHANT_HISTORY), total};
}

/// Merchant texts near each other: typos, extra and reordered words, store
/// numbers, and texts without any key.
std::string random_merchant(std::mt19937& random) {
    static const std::vector<std::string> bases = {
        "chipotle", "speedway", "shell oil",    "kroger", "trader joes", "whole foods market",
        "netflix",  "casey",    "seven eleven", "target", "kwik trip",   "home depot",
    };
    // Both ends are included, so each bound below reads as a cumulative percentage: 15 in 100
    // texts lose a letter, the next 10 gain one, and 39 keep their base text.
    std::uniform_int_distribution<int> pick(0, 99);
    std::string text = bases[random() % bases.size()];
    const int change = pick(random);
    // No base is empty, so the position is valid for the erase, insert and replace branches.
    const std::size_t at = random() % text.size();
    if (change < 15) {
        text.erase(at, 1);
    } else if (change < 25) {
        text.insert(at, 1, static_cast<char>('a' + random() % 26));
    } else if (change < 35) {
        text[at] = static_cast<char>('a' + random() % 26);
    } else if (change < 45) {
        text += " fuel";
    } else if (change < 52) {
        const auto blank = text.find(' ');
        // Splits at the first blank only: "whole foods market" becomes "foods market whole". A
        // text of one word stays as it is.
        if (blank != std::string::npos) text = text.substr(blank + 1) + " " + text.substr(0, blank);
    } else if (change < 56) {
        // The same words in another order with one repeated: overlap 1, ratio low.
        const auto blank = text.find(' ');
        if (blank != std::string::npos) {
            const std::string last = text.substr(blank + 1);
            text = last + " " + text.substr(0, blank) + " " + last;
        }
    } else if (change < 59) {
        text = "sq " + text;
    } else if (change < 61) {
        text = "#" + std::to_string(random() % 1000);
    }
    // Independent of the change above, so a typo and a store number from 1000 to 9999 can occur
    // together.
    if (pick(random) < 30) text += " " + std::to_string(1000 + random() % 9000);
    return text;
}

}  // namespace

TEST(CategorizerIndex, AgreesWithAFullComparisonOverRandomHistories) {
    const std::vector<std::string> categories = {"Gas", "Groceries", "Eating Out", "Income",
                                                 "Home"};
    const std::vector<std::int64_t> amounts = {-4217, -1299, -2500, -899, 1500, 250000};
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        Ledger ledger;
        std::vector<HistoryRow> history;
        ledger.db().begin();
        for (int i = 0; i < 400; ++i) {
            // Braced initialisers are evaluated left to right, which fixes the order of the random
            // draws for a seed.
            HistoryRow row{static_cast<int>(random() % 40), random_merchant(random),
                           amounts[random() % amounts.size()],
                           categories[random() % categories.size()]};
            // Mostly one category per merchant, so the merchant rule often has a majority.
            if (random() % 10 < 7)
                row.category = categories[row.merchant.size() % categories.size()];
            // One history with nearly all money in as income, for the cash-flow rule.
            if (seed == 4 && row.amount_cents > 0 && random() % 50 != 0) row.category = "Income";
            ledger.add(txn(row.merchant, row.category, row.day).cents(row.amount_cents));
            history.push_back(row);
        }
        ledger.db().commit();
        const auto categorizer = LearnedCategorizer::from_connection(ledger.db());

        std::map<std::string, int> answered;
        for (int i = 0; i < 400; ++i) {
            // Runs from -3 to 42, three days past either end of the history's 0 to 39, so the
            // window is also tried at its edges.
            const int day = static_cast<int>(random() % 46) - 3;
            const std::string merchant = random_merchant(random);
            // A third of the inputs reuse a history amount so that the amount rules can fire. The
            // cast comes before the minus sign because the engine returns unsigned numbers.
            const std::int64_t amount = random() % 3 == 0
                                            ? amounts[random() % amounts.size()]
                                            : -static_cast<std::int64_t>(random() % 5000 + 1);
            const auto got = categorizer.suggest(day_at(day), merchant, amount);
            const auto expected = reference_suggest(history, day, merchant, amount);
            EXPECT_TRUE(same(got, expected))
                << "seed " << seed << ", input: " << day_at(day) << " | " << merchant << " | "
                << amount << "\n  got: " << describe(got) << "\n  expected: " << describe(expected);
            ++answered[got ? got->method : "nothing"];
        }
        // Every rule must have had its say, or the comparison proves little.
        EXPECT_GT(answered[std::string(METHOD_MATCHING_TRANSACTION)], 0) << "seed " << seed;
        EXPECT_GT(answered[std::string(METHOD_MERCHANT_HISTORY)], 0) << "seed " << seed;
        EXPECT_GT(answered["nothing"], 0) << "seed " << seed;
        // Only this seed skews money in towards one category, so only here must the cash-flow rule
        // answer.
        if (seed == 4) {
            EXPECT_GT(answered[std::string(METHOD_CASH_FLOW_HISTORY)], 0);
        }
    }
}
