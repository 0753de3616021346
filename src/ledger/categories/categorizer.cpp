#include "ledger/categories/categorizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/categories/categorizer_support.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_updates.hpp"

namespace quorvanta::ledger {

namespace {

constexpr int AMOUNT_MAX_DAYS = 3;
constexpr double STRONG_MIN_SIMILARITY = 0.55;
constexpr int STRONG_SAME_DAY_SCORE = 98;
constexpr int STRONG_SCORE = 95;
constexpr int CLOSE_MAX_DAYS = 1;
constexpr int CLOSE_MAX_ROWS = 2;
constexpr int CLOSE_SCORE = 91;
constexpr int CASH_FLOW_MIN_ROWS = 20;
constexpr double CASH_FLOW_MIN_SHARE = 0.98;
constexpr double MERCHANT_MIN_SIMILARITY = 0.86;
constexpr int MERCHANT_MIN_ROWS = 2;
constexpr double MERCHANT_MIN_SHARE = 0.75;
constexpr int MERCHANT_MIN_LEAD = 2;
constexpr int MERCHANT_MAX_SCORE = 94;
constexpr double CONTAINMENT_SIMILARITY = 0.96;
constexpr std::size_t CONTAINMENT_MIN_LENGTH = 4;
constexpr unsigned LETTER_COUNT_MAX = std::numeric_limits<std::uint8_t>::max();

std::size_t code_points(std::string_view s) {
    const bool ascii = std::all_of(s.begin(), s.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? s.size() : text::length(s);
}

/*
** A merchant key with its interned words and letter counts. `word_id` gives each word its id;
** keys with characters other than a to z and the blank, or with a letter more than 255 times,
** are marked so that comparisons take the plain route.
*/
template <class Key, class WordId>
Key make_key(std::string key_text, WordId&& word_id) {
    Key key;
    key.text = std::move(key_text);
    key.letters_only = true;
    std::array<unsigned, 27> letters{};
    for (const char c : key.text) {
        if (c != ' ' && (c < 'a' || c > 'z')) {
            key.letters_only = false;
            break;
        }
        if (++letters[c == ' ' ? 26 : c - 'a'] > LETTER_COUNT_MAX) key.letters_only = false;
    }
    if (!key.letters_only) return key;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        key.letters[i] = static_cast<std::uint8_t>(letters[i]);
    }
    const std::string_view text = key.text;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) key.words.push_back(word_id(text.substr(start, i - start)));
    }
    std::sort(key.words.begin(), key.words.end());
    key.words.erase(std::unique(key.words.begin(), key.words.end()), key.words.end());
    for (const auto word : key.words) key.word_bits |= std::uint64_t{1} << (word & 63U);
    return key;
}

}  // namespace

namespace categorizer_support {

/*
** Days since the epoch of a strict "YYYY-MM-DD" calendar date. Throws ValidationError for
** anything else, which callers such as the receipt pipeline take as "no suggestion".
*/
int require_day(std::string_view s) {
    bool ok = s.size() == 10 && s[4] == '-' && s[7] == '-';
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        ok = ok && s[i] >= '0' && s[i] <= '9';
    }
    if (ok) {
        const auto number = [&](std::size_t from, std::size_t count) {
            int n = 0;
            for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
            return n;
        };
        const std::chrono::year_month_day date{
            std::chrono::year{number(0, 4)},
            std::chrono::month{static_cast<unsigned>(number(5, 2))},
            std::chrono::day{static_cast<unsigned>(number(8, 2))}};
        if (date.ok() && static_cast<int>(date.year()) >= 1) {
            return static_cast<int>(std::chrono::sys_days{date}.time_since_epoch().count());
        }
    }
    throw ValidationError("'" + std::string(s) + "' is not a valid YYYY-MM-DD date.");
}

/// Rounds to the nearest whole number, an exact half to the even neighbour.
int round_half_even(double x) {
    double whole = std::floor(x);
    const double fraction = x - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return static_cast<int>(whole);
}

int share_score(double share) { return round_half_even(share * 100.0); }

}  // namespace categorizer_support

using categorizer_support::require_day;
using categorizer_support::share_score;

/*
** 0 when either key is empty, 1 when they are equal, 0.96 when the shorter has at least four
** characters and lies inside the other, else the larger of the word-set overlap and the
** sequence ratio (the left key is the one being categorised). Pure.
*/
double categorizer_key_similarity(std::string_view left_key, std::string_view right_key) {
    if (left_key.empty() || right_key.empty()) return 0.0;
    if (left_key == right_key) return 1.0;
    const bool left_shorter = code_points(left_key) <= code_points(right_key);
    const std::string_view shorter = left_shorter ? left_key : right_key;
    const std::string_view longer = left_shorter ? right_key : left_key;
    if (code_points(shorter) >= CONTAINMENT_MIN_LENGTH &&
        longer.find(shorter) != std::string_view::npos) {
        return CONTAINMENT_SIMILARITY;
    }
    return std::max(word_set_overlap(left_key, right_key), sequence_ratio(left_key, right_key));
}

/// 0 when either name is empty, 1 when they are equal, else overlap or ratio. Pure.
double product_similarity(std::string_view left, std::string_view right) {
    if (left.empty() || right.empty()) return 0.0;
    if (left == right) return 1.0;
    return std::max(word_set_overlap(left, right), sequence_ratio(left, right));
}

namespace {

/*
** Whether the categoriser similarity of `given` to `other` reaches `threshold` (at most 0.96),
** with the same result as computing it, but cheaper: most pairs are settled by the letters the
** two keys share. A key inside another shares all its letters with it; the sequence ratio's
** matched characters cannot exceed the shared letters, and the bound divides as the ratio does,
** so no rounding can make them disagree; the word-set overlap is counted on interned words.
*/
template <class Key>
bool reaches(const Key& given, const Key& other, double threshold) {
    if (!given.letters_only || !other.letters_only) {
        return categorizer_key_similarity(given.text, other.text) >= threshold;
    }
    const std::size_t length_a = given.text.size();
    const std::size_t length_b = other.text.size();
    if (length_a == 0 || length_b == 0) return false;
    // Plain pointer loops: this runs for every history key, in debug builds too.
    unsigned shared_letters = 0;
    const std::uint8_t* x = given.letters.data();
    const std::uint8_t* y = other.letters.data();
    for (std::size_t i = 0; i < 32; ++i) shared_letters += x[i] < y[i] ? x[i] : y[i];

    const std::size_t shorter = std::min(length_a, length_b);
    if (shared_letters == shorter) {
        if (given.text == other.text) return true;
        const bool a_shorter = length_a <= length_b;
        const std::string& inner = a_shorter ? given.text : other.text;
        const std::string& outer = a_shorter ? other.text : given.text;
        if (shorter >= CONTAINMENT_MIN_LENGTH && outer.find(inner) != std::string::npos) {
            return CONTAINMENT_SIMILARITY >= threshold;
        }
    }

    const std::size_t words_a = given.words.size();
    const std::size_t words_b = other.words.size();
    // The overlap grows with the shared words, which cannot outnumber the words of `given`
    // whose bit is set among the word bits of `other`.
    std::size_t may_share = 0;
    const std::uint32_t* word = given.words.data();
    for (std::size_t i = 0; i < words_a; ++i) {
        may_share += (other.word_bits >> (word[i] & 63U)) & 1U;
    }
    may_share = std::min(may_share, words_b);
    const auto overlap_at_most =
        static_cast<double>(may_share) /
        static_cast<double>(std::max<std::size_t>(words_a + words_b - may_share, 1));
    if (may_share > 0 && overlap_at_most >= threshold) {
        std::size_t shared = 0;
        for (std::size_t i = 0, j = 0; i < words_a && j < words_b;) {
            if (given.words[i] < other.words[j]) {
                ++i;
            } else if (other.words[j] < given.words[i]) {
                ++j;
            } else {
                ++shared;
                ++i;
                ++j;
            }
        }
        const std::size_t either = words_a + words_b - shared;
        if (static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(either, 1)) >=
            threshold) {
            return true;
        }
    }

    if (2.0 * static_cast<double>(shared_letters) / static_cast<double>(length_a + length_b) <
        threshold) {
        return false;
    }
    return sequence_ratio(given.text, other.text) >= threshold;
}

}  // namespace

/*
** Reads the curated history (see the class comment) and indexes it: rows by amount and date
** for the matching rules, distinct merchant keys per direction with their category counts for
** the merchant rule, and the money-in counts for the cash-flow rule. Writes nothing.
*/
LearnedCategorizer LearnedCategorizer::from_connection(Db& db) {
    // The event list is read once as a set rather than probed per row: the events
    // table has no index on its transaction.
    const auto rows = db.query(R"sql(
        SELECT t.posted_date, t.merchant, t.amount_cents, t.category_id, c.name AS category_name
        FROM transactions AS t
        JOIN categories AS c ON c.id = t.category_id
        WHERE c.active = 1
          AND t.excluded_from_reports = 0
          AND t.duplicate_of_id IS NULL
          AND (substr(t.source, 1, 9) = 'workbook:'
               OR t.legacy_item_provenance = 1
               OR t.source IN ('manual', 'receipt')
               OR t.id IN (
                   SELECT e.transaction_id FROM reconciliation_events AS e
                   WHERE e.transaction_id IS NOT NULL
                     AND e.action IN ('category_manual', 'historical_import_merge',
                                      'historical_split_overlap')))
        ORDER BY t.id)sql");

    LearnedCategorizer out;
    out.history_size_ = rows.size();
    std::unordered_map<std::int64_t, std::uint32_t> category_index;
    std::unordered_map<std::string, std::uint32_t> key_of_merchant;
    std::unordered_map<std::string, std::uint32_t> key_index;
    std::array<std::unordered_map<std::uint32_t, std::size_t>, 2> group_of_key;
    std::vector<int> money_in_counts;

    for (const auto& row : rows) {
        const int day = require_day(row.text("posted_date"));
        const std::int64_t amount_cents = row.integer("amount_cents");

        const std::int64_t category_id = row.integer("category_id");
        auto [category_at, new_category] = category_index.try_emplace(
            category_id, static_cast<std::uint32_t>(out.categories_.size()));
        if (new_category) {
            out.categories_.push_back({category_id, row.text("category_name")});
            money_in_counts.push_back(0);
        }
        const std::uint32_t category = category_at->second;

        const std::string merchant = row.text("merchant");
        auto merchant_at = key_of_merchant.find(merchant);
        if (merchant_at == key_of_merchant.end()) {
            std::string key_text = merchant_key(merchant);
            auto [key_at, new_key] =
                key_index.try_emplace(key_text, static_cast<std::uint32_t>(out.keys_.size()));
            if (new_key) {
                out.keys_.push_back(make_key<Key>(std::move(key_text), [&](std::string_view w) {
                    const auto next = static_cast<std::uint32_t>(out.word_ids_.size());
                    return out.word_ids_.try_emplace(std::string(w), next).first->second;
                }));
            }
            merchant_at = key_of_merchant.emplace(merchant, key_at->second).first;
        }
        const std::uint32_t key = merchant_at->second;

        out.by_amount_[amount_cents].push_back({day, key, category});

        const bool money_in = amount_cents > 0;
        if (money_in) ++money_in_counts[category];
        if (out.keys_[key].text.empty()) continue;  // an empty key is similar to nothing
        auto& groups = out.groups_[money_in ? 1 : 0];
        auto [group_at, new_group] = group_of_key[money_in ? 1 : 0].try_emplace(key, groups.size());
        if (new_group) groups.push_back({out.keys_[key], {}});
        auto& counts = groups[group_at->second].category_counts;
        const auto count_at = std::find_if(counts.begin(), counts.end(),
                                           [&](const auto& c) { return c.first == category; });
        if (count_at == counts.end()) {
            counts.emplace_back(category, 1);
        } else {
            ++count_at->second;
        }
    }

    for (auto& [amount, dated] : out.by_amount_) {
        std::sort(dated.begin(), dated.end(),
                  [](const DatedRow& a, const DatedRow& b) { return a.day < b.day; });
    }
    for (std::uint32_t c = 0; c < money_in_counts.size(); ++c) {
        out.money_in_rows_ += money_in_counts[c];
        if (money_in_counts[c] > out.money_in_top_count_) {
            out.money_in_top_count_ = money_in_counts[c];
            out.money_in_top_category_ = c;
        }
    }
    return out;
}

/*
** The first rule that answers: a matching historical transaction (same amount within three
** days), the cash-flow history of money in, or the merchant history. Reads only the
** categoriser. Throws ValidationError for a `posted_date` that is not a YYYY-MM-DD date.
*/
std::optional<CategorySuggestion> LearnedCategorizer::suggest(std::string_view posted_date,
                                                              std::string_view merchant,
                                                              std::int64_t amount_cents) const {
    const int day = require_day(posted_date);
    if (history_size_ == 0) return std::nullopt;  // nothing to learn from
    // Words no history key has get ids of their own from the top of the range.
    std::vector<std::pair<std::string, std::uint32_t>> unknown_words;
    const Key key = make_key<Key>(merchant_key(merchant), [&](std::string_view w) {
        if (const auto at = word_ids_.find(std::string(w)); at != word_ids_.end()) {
            return at->second;
        }
        for (const auto& [word, id] : unknown_words) {
            if (word == w) return id;
        }
        const auto id = std::numeric_limits<std::uint32_t>::max() -
                        static_cast<std::uint32_t>(unknown_words.size());
        unknown_words.emplace_back(std::string(w), id);
        return id;
    });
    if (auto found = by_amount(day, key.text, amount_cents)) return found;
    const bool money_in = amount_cents > 0;
    if (money_in) {
        if (auto found = by_cash_flow()) return found;
    }
    return by_merchant(key, money_in);
}

std::optional<CategorySuggestion> LearnedCategorizer::by_amount(int day, std::string_view key,
                                                                std::int64_t amount_cents) const {
    const auto at = by_amount_.find(amount_cents);
    if (at == by_amount_.end()) return std::nullopt;
    const auto& dated = at->second;

    struct Agreement {
        int rows = 0;
        std::uint32_t category = 0;
        bool unanimous = true;
        void add(std::uint32_t c) {
            if (rows > 0 && c != category) unanimous = false;
            category = c;
            ++rows;
        }
    };
    Agreement strong;
    Agreement close;
    int nearest_strong = AMOUNT_MAX_DAYS + 1;
    auto it = std::lower_bound(dated.begin(), dated.end(), day - AMOUNT_MAX_DAYS,
                               [](const DatedRow& r, int d) { return r.day < d; });
    for (; it != dated.end() && it->day <= day + AMOUNT_MAX_DAYS; ++it) {
        const int days = std::abs(it->day - day);
        if (categorizer_key_similarity(key, keys_[it->key].text) >= STRONG_MIN_SIMILARITY) {
            strong.add(it->category);
            nearest_strong = std::min(nearest_strong, days);
        }
        if (days <= CLOSE_MAX_DAYS) close.add(it->category);
    }
    if (strong.rows > 0 && strong.unanimous) {
        return make(strong.category, nearest_strong == 0 ? STRONG_SAME_DAY_SCORE : STRONG_SCORE,
                    METHOD_MATCHING_TRANSACTION, strong.rows);
    }
    if (close.rows > 0 && close.rows <= CLOSE_MAX_ROWS && close.unanimous) {
        return make(close.category, CLOSE_SCORE, METHOD_MATCHING_TRANSACTION, close.rows);
    }
    return std::nullopt;
}

std::optional<CategorySuggestion> LearnedCategorizer::by_cash_flow() const {
    if (money_in_rows_ < CASH_FLOW_MIN_ROWS) return std::nullopt;
    const double share = static_cast<double>(money_in_top_count_) / money_in_rows_;
    if (share < CASH_FLOW_MIN_SHARE) return std::nullopt;
    return make(money_in_top_category_, share_score(share), METHOD_CASH_FLOW_HISTORY,
                money_in_rows_);
}

std::optional<CategorySuggestion> LearnedCategorizer::by_merchant(const Key& key,
                                                                  bool money_in) const {
    if (key.text.empty()) return std::nullopt;
    auto& answers = merchant_answers_[money_in ? 1 : 0];
    if (const auto known = answers.find(key.text); known != answers.end()) return known->second;
    return answers.emplace(key.text, merchant_answer(key, money_in)).first->second;
}

std::optional<CategorySuggestion> LearnedCategorizer::merchant_answer(const Key& key,
                                                                      bool money_in) const {
    std::vector<int> counts(categories_.size(), 0);
    int total = 0;
    for (const auto& group : groups_[money_in ? 1 : 0]) {
        if (!reaches(key, group.key, MERCHANT_MIN_SIMILARITY)) continue;
        for (const auto& [category, rows] : group.category_counts) {
            counts[category] += rows;
            total += rows;
        }
    }
    if (total < MERCHANT_MIN_ROWS) return std::nullopt;
    std::uint32_t top = 0;
    int second_count = 0;
    for (std::uint32_t c = 1; c < counts.size(); ++c) {
        if (counts[c] > counts[top]) {
            second_count = counts[top];
            top = c;
        } else {
            second_count = std::max(second_count, counts[c]);
        }
    }
    const double share = static_cast<double>(counts[top]) / total;
    if (share < MERCHANT_MIN_SHARE || counts[top] - second_count < MERCHANT_MIN_LEAD) {
        return std::nullopt;
    }
    return make(top, std::min(MERCHANT_MAX_SCORE, share_score(share)), METHOD_MERCHANT_HISTORY,
                total);
}

CategorySuggestion LearnedCategorizer::make(std::uint32_t category, int score,
                                            std::string_view method, int evidence) const {
    return {categories_[category].id, categories_[category].name, score, std::string(method),
            evidence};
}

/*
** Builds the categoriser once, so rows categorised in this run teach nothing to the rest of
** it, then suggests a category for each uncategorised imported row by posted date and id.
** Each suggestion sets `category_id` and `updated_at` and adds a `category_learned` event with
** the score and "{method}; {evidence} historical rows". Never commits. Throws ValidationError
** for an unreadable stored date.
*/
CategorizationCounts categorize_uncategorized_imports(Db& db) {
    const LearnedCategorizer categorizer = LearnedCategorizer::from_connection(db);
    CategorizationCounts counts;
    for (const auto method :
         {METHOD_MATCHING_TRANSACTION, METHOD_CASH_FLOW_HISTORY, METHOD_MERCHANT_HISTORY}) {
        counts.by_method.emplace(method, 0);
    }
    const auto rows = db.query(R"sql(
        SELECT id, posted_date, merchant, amount_cents FROM transactions
        WHERE category_id IS NULL
          AND source NOT IN ('manual', 'receipt')
          AND duplicate_of_id IS NULL
        ORDER BY posted_date, id)sql");
    for (const auto& row : rows) {
        ++counts.reviewed;
        const auto suggestion = categorizer.suggest(row.text("posted_date"), row.text("merchant"),
                                                    row.integer("amount_cents"));
        if (!suggestion) continue;
        const std::int64_t id = row.integer("id");
        set_transaction_category(db, id, suggestion->category_id);
        record_reconciliation_event(db, id, "category_learned", suggestion->score,
                                    suggestion->method + "; " +
                                        std::to_string(suggestion->evidence_count) +
                                        " historical rows");
        ++counts.categorized;
        ++counts.by_method[suggestion->method];
    }
    return counts;
}

}  // namespace quorvanta::ledger
