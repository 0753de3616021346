#pragma once
/// The learned transaction categoriser: ledger transactions are categorised only from the
/// household's own curated history, never from built-in merchant rules. It is built fresh from
/// the database, keeps its history in memory and answers with a suggestion or nothing; callers
/// decide which scores they accept. The similarity measures here serve the receipt-item
/// categoriser too.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

inline constexpr std::string_view METHOD_MATCHING_TRANSACTION = "matching historical transaction";
inline constexpr std::string_view METHOD_CASH_FLOW_HISTORY = "cash-flow history";
inline constexpr std::string_view METHOD_MERCHANT_HISTORY = "merchant history";
/// A category proposed for a ledger transaction.
struct CategorySuggestion {
    std::int64_t category_id = 0;
    std::string category_name;
    int score = 0;       ///< 0..100
    std::string method;  ///< one of the three transaction methods
    int evidence_count = 0;

    bool operator==(const CategorySuggestion&) const = default;
};

/// Similarity of two merchant keys in 0..1, with containment of a 4-character key worth 0.96.
double categorizer_key_similarity(std::string_view left_key, std::string_view right_key);

/// Similarity of two product names taken as they are in 0..1; no containment rule.
double product_similarity(std::string_view left, std::string_view right);

/*
** The transaction categoriser over the curated history: rows that are not soft duplicates, not
** excluded from reports, in an active category, and that were entered or decided by the
** household (hand-made, receipt-made or workbook rows, legacy item provenance, or a manual
** category, historical merge or split-overlap event). The history is fixed once built, so one
** instance may answer any number of rows; `suggest` remembers its merchant-history answers by
** merchant key, so, like the connection it was built from, an instance serves one thread.
*/
class LearnedCategorizer {
public:
    /*
    ** Reads the curated history from `transactions`, `categories` and `reconciliation_events`.
    ** Writes nothing. Throws ValidationError when a stored date is not a YYYY-MM-DD date.
    */
    static LearnedCategorizer from_connection(Db& db);

    /*
    ** The category that the history suggests for a row, or nothing. Throws ValidationError
    ** when `posted_date` is not a YYYY-MM-DD date.
    */
    std::optional<CategorySuggestion> suggest(std::string_view posted_date,
                                              std::string_view merchant,
                                              std::int64_t amount_cents) const;

    /// Number of curated history rows.
    std::size_t history_size() const { return history_size_; }

private:
    struct Category {
        std::int64_t id = 0;
        std::string name;
    };
    /// A distinct merchant key with what the similarity bounds need.
    struct Key {
        std::string text;
        std::vector<std::uint32_t> words;        ///< its distinct words, interned, in id order
        std::uint64_t word_bits = 0;             ///< bit (id mod 64) of each of its words
        bool letters_only = false;               ///< only a to z and blanks, each at most 255 times
        std::array<std::uint8_t, 32> letters{};  ///< a to z, then the blank; padded to 32
    };
    /// One history row as the amount rules see it.
    struct DatedRow {
        int day = 0;
        std::uint32_t key = 0;
        std::uint32_t category = 0;
    };
    /// Rows of one direction that share a non-empty merchant key, counted per category.
    struct KeyGroup {
        Key key;
        std::vector<std::pair<std::uint32_t, int>> category_counts;
    };

    LearnedCategorizer() = default;
    std::optional<CategorySuggestion> by_amount(int day, std::string_view key,
                                                std::int64_t amount_cents) const;
    std::optional<CategorySuggestion> by_cash_flow() const;
    std::optional<CategorySuggestion> by_merchant(const Key& key, bool money_in) const;
    std::optional<CategorySuggestion> merchant_answer(const Key& key, bool money_in) const;
    CategorySuggestion make(std::uint32_t category, int score, std::string_view method,
                            int evidence) const;

    std::size_t history_size_ = 0;
    std::vector<Category> categories_;
    std::vector<Key> keys_;
    std::unordered_map<std::string, std::uint32_t> word_ids_;            ///< words of history keys
    std::unordered_map<std::int64_t, std::vector<DatedRow>> by_amount_;  ///< sorted by day
    std::array<std::vector<KeyGroup>, 2> groups_;  ///< [0] money out or zero, [1] money in
    /// Merchant-history answers already worked out, by merchant key, per direction.
    mutable std::array<std::unordered_map<std::string, std::optional<CategorySuggestion>>, 2>
        merchant_answers_;
    int money_in_rows_ = 0;
    int money_in_top_count_ = 0;
    std::uint32_t money_in_top_category_ = 0;
};

/// What one run of `categorize_uncategorized_imports` did.
struct CategorizationCounts {
    int reviewed = 0;
    int categorized = 0;
    std::map<std::string, int> by_method;  ///< every transaction method, zeros included
};

/*
** Categorises every imported row without a category (not `manual` or `receipt`, not a soft
** duplicate; rows excluded from reports included), by posted date and then id, from a
** categoriser built once before any change. Writes `transactions.category_id` and `updated_at`
** and one `category_learned` event per categorised row; never commits. Throws ValidationError
** for an unreadable stored date.
*/
CategorizationCounts categorize_uncategorized_imports(Db& db);

}  // namespace quorvanta::ledger
