// Imported rows against curated history: one-to-one repeats, composites and splits.

#include "ledger/dedupe/dedupe_overlaps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/dedupe/dedupe_matching.hpp"
#include "ledger/dedupe/dedupe_support.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/transactions/transaction_events.hpp"

namespace quorvanta::ledger::dedupe_detail {

namespace {

constexpr int HISTORY_MAX_DAYS = 3;
constexpr int HISTORY_BASE_SCORE = 86;
constexpr int SIMILARITY_POINTS = 8;
constexpr int EXACT_MERCHANT_POINTS = 3;
constexpr int CONTEXT_POINTS = 3;
constexpr int MAX_SCORE = 100;
constexpr double STRONG_SIMILARITY = 0.86;
constexpr std::size_t STRONG_MIN_KEY_LENGTH = 5;

constexpr int OVERLAP_SCORE = 98;
constexpr std::size_t GROUP_MIN_ROWS = 2;
constexpr std::size_t GROUP_MAX_ROWS = 4;
constexpr std::int64_t ADJUSTMENT_MAX_CENTS = 500;

/// Rounds to the nearest whole number, an exact half to the even neighbour.
int round_half_even(double x) {
    double whole = std::floor(x);
    const double fraction = x - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return static_cast<int>(whole);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool same_sign(std::int64_t a, std::int64_t b) { return (a < 0) == (b < 0); }

/*
** The match score of an imported row against a curated row, or none: equal amounts at most
** three days apart, and an exact or strong merchant, or a payroll or mortgage context within
** the same category.
*/
std::optional<int> historical_match_score(const LedgerRow& imported, const LedgerRow& curated) {
    if (!same_sign(imported.amount_cents, curated.amount_cents) ||
        imported.amount_cents != curated.amount_cents) {
        return std::nullopt;
    }
    const auto days = day_difference(imported, curated);
    if (!days || *days > HISTORY_MAX_DAYS) return std::nullopt;

    const std::string& k1 = imported.merchant_key;
    const std::string& k2 = curated.merchant_key;
    const double similarity = merchant_key_similarity(k1, k2);
    const bool exact = !k1.empty() && k1 == k2;
    const bool strong =
        std::min(k1.size(), k2.size()) >= STRONG_MIN_KEY_LENGTH && similarity >= STRONG_SIMILARITY;
    const double note_similarity = (!imported.notes.empty() && !curated.notes.empty())
                                       ? merchant_similarity(imported.notes, curated.notes)
                                       : 0.0;
    const bool same_category = imported.category_id && imported.category_id == curated.category_id;

    const std::string text = text::casefold(imported.merchant + " " + curated.merchant);
    const bool payroll = imported.amount_cents > 0 && same_category && contains(text, "payroll");
    const bool mortgage =
        same_category && (contains(text, "mortgage") || contains(text, "housing") ||
                          contains(text, "homeloan") || contains(text, "home loan"));
    if (!exact && !strong && !payroll && !mortgage) return std::nullopt;

    int score =
        round_half_even(static_cast<double>(HISTORY_BASE_SCORE + (HISTORY_MAX_DAYS - *days)) +
                        SIMILARITY_POINTS * std::max(similarity, note_similarity));
    if (exact) score += EXACT_MERCHANT_POINTS;
    if (payroll || mortgage) score += CONTEXT_POINTS;
    return std::min(score, MAX_SCORE);
}

/// Every scorable pair, imported rows in row order, each with the curated rows in row order.
std::vector<HistoricalEdge> historical_edges(const std::vector<LedgerRow>& rows) {
    // Equal amounts are required, so only curated rows of the same amount are looked at; their
    // lists stay in row order, which for well-formed dates is date order.
    std::unordered_map<std::int64_t, std::vector<const LedgerRow*>> curated_by_amount;
    for (const LedgerRow& row : rows) {
        if (row.curated && row.day) curated_by_amount[row.amount_cents].push_back(&row);
    }
    std::vector<HistoricalEdge> edges;
    for (const LedgerRow& imported : rows) {
        if (imported.curated || !imported.day) continue;
        const auto found = curated_by_amount.find(imported.amount_cents);
        if (found == curated_by_amount.end()) continue;
        const auto& curated = found->second;
        auto it = std::lower_bound(curated.begin(), curated.end(), *imported.day - HISTORY_MAX_DAYS,
                                   [](const LedgerRow* row, int day) { return *row->day < day; });
        for (; it != curated.end() && *(*it)->day <= *imported.day + HISTORY_MAX_DAYS; ++it) {
            const auto score = historical_match_score(imported, **it);
            if (!score) continue;
            edges.push_back({imported.id, (*it)->id, *score, *day_difference(imported, **it), 0});
        }
    }
    return edges;
}

/// A small fee or charge beside the main payment, which needs no merchant of its own.
bool is_small_adjustment(const LedgerRow& row) {
    static const Regex adjustment(
        R"(\b(?:fee|fees|service\s+charge|processing|convenience|surcharge|appfolio|tax|shipping|adjustment)\b)",
        Regex::IGNORECASE);
    if (std::llabs(row.amount_cents) > ADJUSTMENT_MAX_CENTS) return false;
    return adjustment.contains(row.merchant + " " + row.raw_description + " " + row.notes);
}

/// A row that may be a leg of a credible composite of some reference row.
struct Leg {
    const LedgerRow* row = nullptr;
    std::size_t position = 0;  ///< place in row order
    bool names_merchant = false;
};

/// Searches combinations of legs of one account and institution that add up to `target`.
class GroupSearch {
public:
    GroupSearch(const std::vector<Leg>& legs, std::int64_t target) : legs_(legs), target_(target) {}

    /// Stops once a second group is found: only a single group is ever used.
    void run(std::size_t& found, std::vector<Leg>& first) {
        found_ = &found;
        first_ = &first;
        extend(0, 0, false);
    }

private:
    void extend(std::size_t from, std::int64_t sum, bool names_merchant) {
        if (*found_ > 1) return;
        if (chosen_.size() >= GROUP_MIN_ROWS && sum == target_ && names_merchant) {
            if (++*found_ == 1) *first_ = chosen_;
        }
        if (chosen_.size() == GROUP_MAX_ROWS) return;
        for (std::size_t i = from; i < legs_.size() && *found_ <= 1; ++i) {
            // Legs share the target's sign and are sorted by size: past the target (or past
            // what 64 bits hold, which is further still), every later leg overshoots too.
            std::int64_t next = 0;
            if (__builtin_add_overflow(sum, legs_[i].row->amount_cents, &next) ||
                std::llabs(next) > std::llabs(target_)) {
                break;
            }
            chosen_.push_back(legs_[i]);
            extend(i + 1, next, names_merchant || legs_[i].names_merchant);
            chosen_.pop_back();
        }
    }

    const std::vector<Leg>& legs_;
    std::int64_t target_;
    std::vector<Leg> chosen_;
    std::size_t* found_ = nullptr;
    std::vector<Leg>* first_ = nullptr;
};

/*
** The single group of 2 to 4 candidates (same sign as the reference) that adds up exactly to
** the reference amount and is a credible composite of it: one account and one institution, one
** leg naming the merchant (similarity 0.86 or more), every other leg naming it too or a small
** adjustment. Absent when there is no such group or more than one. Members in row order.
*/
std::optional<std::vector<const LedgerRow*>> unique_composite(
    const std::vector<std::pair<const LedgerRow*, std::size_t>>& candidates,
    const LedgerRow& reference) {
    // Only rows that could ever be a leg are searched; legs must share account and institution.
    std::map<std::pair<std::int64_t, std::string_view>, std::vector<Leg>> by_account;
    for (const auto& [row, position] : candidates) {
        if (!row->account_id) continue;
        const bool names_merchant =
            merchant_key_similarity(row->merchant_key, reference.merchant_key) >= STRONG_SIMILARITY;
        if (!names_merchant && !is_small_adjustment(*row)) continue;
        by_account[{*row->account_id, row->institution}].push_back({row, position, names_merchant});
    }
    std::size_t found = 0;
    std::vector<Leg> first;
    for (auto& [account, legs] : by_account) {
        if (legs.size() < GROUP_MIN_ROWS) continue;
        std::stable_sort(legs.begin(), legs.end(), [](const Leg& a, const Leg& b) {
            return std::llabs(a.row->amount_cents) < std::llabs(b.row->amount_cents);
        });
        GroupSearch(legs, reference.amount_cents).run(found, first);
        if (found > 1) return std::nullopt;
    }
    if (found != 1) return std::nullopt;
    std::sort(first.begin(), first.end(),
              [](const Leg& a, const Leg& b) { return a.position < b.position; });
    std::vector<const LedgerRow*> members;
    for (const Leg& leg : first) members.push_back(leg.row);
    return members;
}

/// Row positions by posted date, for one side (curated or imported).
std::unordered_map<std::string_view, std::vector<std::size_t>> positions_by_date(
    const std::vector<LedgerRow>& rows, bool curated) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].curated == curated) out[rows[i].posted_date].push_back(i);
    }
    return out;
}

}  // namespace

/*
** Scores every imported row against the curated rows of the same amount within three days and
** pairs them one to one without guessing; each pair links the imported row to the curated one,
** which stays counted. Writes links and events; no commit. Returns the number linked.
*/
int link_historical_overlaps(Db& db, std::unordered_set<std::int64_t>& paired) {
    const std::vector<LedgerRow> rows = read_rows(db);
    int linked = 0;
    for (const HistoricalPair& pair : safe_group_matching(historical_edges(rows))) {
        merge_into(db, pair.curated_id, pair.imported_id, "historical_import_merge", pair.score);
        paired.insert(pair.curated_id);
        ++linked;
    }
    return linked;
}

/*
** Composites first: a curated row not paired before, and the single group of same-day imported
** rows that makes it up, each linked to it. Then splits: an imported row and the single group
** of same-day curated parts that make it up; each part gets an event and stays counted, the
** imported row points at the first part. Writes links and events; no commit. Returns the
** number of imported rows linked.
*/
int link_split_overlaps(Db& db, const std::unordered_set<std::int64_t>& paired) {
    const std::vector<LedgerRow> rows = read_rows(db);
    const auto imported_by_date = positions_by_date(rows, /*curated=*/false);
    const auto curated_by_date = positions_by_date(rows, /*curated=*/true);
    std::unordered_set<std::int64_t> linked_imported;
    std::unordered_set<std::int64_t> used_curated(paired.begin(), paired.end());
    int linked = 0;

    const auto same_day = [&](const auto& by_date, const LedgerRow& reference, auto&& usable) {
        std::vector<std::pair<const LedgerRow*, std::size_t>> candidates;
        const auto found = by_date.find(reference.posted_date);
        if (found == by_date.end()) return candidates;
        for (const std::size_t i : found->second) {
            if (same_sign(rows[i].amount_cents, reference.amount_cents) && usable(rows[i])) {
                candidates.emplace_back(&rows[i], i);
            }
        }
        return candidates;
    };

    for (const LedgerRow& curated : rows) {
        if (!curated.curated || paired.contains(curated.id)) continue;
        const auto group = unique_composite(
            same_day(imported_by_date, curated,
                     [&](const LedgerRow& row) { return !linked_imported.contains(row.id); }),
            curated);
        if (!group) continue;
        for (const LedgerRow* row : *group) {
            merge_into(db, curated.id, row->id, "historical_composite_overlap", OVERLAP_SCORE);
            linked_imported.insert(row->id);
            ++linked;
        }
        used_curated.insert(curated.id);
    }

    for (const LedgerRow& imported : rows) {
        if (imported.curated || linked_imported.contains(imported.id)) continue;
        const auto group = unique_composite(
            same_day(curated_by_date, imported,
                     [&](const LedgerRow& row) { return !used_curated.contains(row.id); }),
            imported);
        if (!group) continue;
        for (const LedgerRow* part : *group) {
            record_reconciliation_event(
                db, part->id, "historical_split_overlap", OVERLAP_SCORE,
                "Bank transaction " + std::to_string(imported.id) + " matched a categorized split");
            used_curated.insert(part->id);
        }
        // Written directly: rows already linked to the bank row keep pointing at it.
        set_duplicate_of(db, imported.id, group->front()->id);
        linked_imported.insert(imported.id);
        ++linked;
    }
    return linked;
}

}  // namespace quorvanta::ledger::dedupe_detail
