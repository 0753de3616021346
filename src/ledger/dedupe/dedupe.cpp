#include "ledger/dedupe/dedupe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/dedupe/dedupe_overlaps.hpp"
#include "ledger/dedupe/dedupe_support.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/source_identity.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_updates.hpp"

namespace quorvanta::ledger {

namespace dedupe_detail {

namespace {

/// Days since 1970-01-01 of a strict "YYYY-MM-DD" calendar date.
std::optional<int> parse_day(std::string_view s) {
    const auto day = dates::parse(s);
    if (!day) return std::nullopt;
    return static_cast<int>(day->time_since_epoch().count());
}

}  // namespace

/*
** Reads every transaction that is counted (no `duplicate_of_id`) and was never restored from a
** link (no `duplicate_restored` event), by posted date, then id. Writes nothing.
*/
std::vector<LedgerRow> read_rows(Db& db) {
    // NOT IN over one subquery is evaluated once; a correlated NOT EXISTS would scan the
    // events table once per transaction.
    const auto rows = db.query(R"sql(
        SELECT id, posted_date, merchant, raw_description, notes, source, amount_cents,
               category_id, account_id
        FROM transactions
        WHERE duplicate_of_id IS NULL
          AND id NOT IN (
              SELECT transaction_id FROM reconciliation_events
              WHERE action = 'duplicate_restored' AND transaction_id IS NOT NULL)
        ORDER BY posted_date, id)sql");
    std::vector<LedgerRow> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        LedgerRow r;
        r.id = row.integer("id");
        r.posted_date = row.text("posted_date");
        r.day = parse_day(r.posted_date);
        r.merchant = row.text("merchant");
        r.raw_description = row.text("raw_description");
        r.notes = row.text("notes");
        r.source = row.text("source");
        r.institution = std::string(source_institution(r.source));
        r.amount_cents = row.integer("amount_cents");
        r.category_id = row["category_id"].opt_int();
        r.account_id = row["account_id"].opt_int();
        r.curated = is_curated_source(r.source);
        r.merchant_key = merchant_key(r.merchant);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<int> day_difference(const LedgerRow& a, const LedgerRow& b) {
    if (!a.day || !b.day) return std::nullopt;
    return std::abs(*a.day - *b.day);
}

/*
** Re-points every row linked to the duplicate at the keeper, so links stay one level deep,
** then links the duplicate itself (with a new `updated_at`) and records `action` on the keeper.
** Writes `transactions` and `reconciliation_events`; no commit.
*/
void merge_into(Db& db, std::int64_t keeper_id, std::int64_t duplicate_id, std::string_view action,
                int score) {
    repoint_duplicate_links(db, duplicate_id, keeper_id);
    set_duplicate_of(db, duplicate_id, keeper_id);
    record_reconciliation_event(db, keeper_id, action, score,
                                "Linked duplicate transaction " + std::to_string(duplicate_id) +
                                    " to canonical " + std::to_string(keeper_id));
}

/// Sets `duplicate_of_id` and a new `updated_at` on one row. No commit.
void set_duplicate_of(Db& db, std::int64_t duplicate_id, std::int64_t canonical_id) {
    link_duplicate(db, duplicate_id, canonical_id);
}

}  // namespace dedupe_detail

namespace {

using dedupe_detail::LedgerRow;

constexpr int REPEATED_IMPORT_SCORE = 100;
constexpr int REVIEWED_LINK_SCORE = 100;
constexpr int REFERENCE_MAX_DAYS = 3;
constexpr char KEY_SEPARATOR = '\x1f';

/// The rows of one source within a group, in row order.
struct SourceRows {
    std::string_view source;
    std::vector<const LedgerRow*> rows;
};

/*
** Splits a group (in row order) by full source and orders the sources by their number of rows,
** most first, ties to the source holding the lowest row id. The first one holds the keepers.
*/
std::vector<SourceRows> split_by_source(const std::vector<const LedgerRow*>& group) {
    std::vector<SourceRows> sources;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const LedgerRow* row : group) {
        const auto [it, inserted] = index.try_emplace(row->source, sources.size());
        if (inserted) sources.push_back({row->source, {}});
        sources[it->second].rows.push_back(row);
    }
    const auto lowest_id = [](const SourceRows& s) {
        std::int64_t lowest = s.rows.front()->id;
        for (const LedgerRow* row : s.rows) lowest = std::min(lowest, row->id);
        return lowest;
    };
    std::stable_sort(sources.begin(), sources.end(), [&](const SourceRows& a, const SourceRows& b) {
        if (a.rows.size() != b.rows.size()) return a.rows.size() > b.rows.size();
        return lowest_id(a) < lowest_id(b);
    });
    return sources;
}

/// Groups rows by a key, the groups in the order of their first row.
template <class KeyOf>
std::vector<std::vector<const LedgerRow*>> group_rows(const std::vector<LedgerRow>& rows,
                                                      KeyOf&& key_of) {
    std::vector<std::vector<const LedgerRow*>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const LedgerRow& row : rows) {
        const std::optional<std::string> key = key_of(row);
        if (!key) continue;
        const auto [it, inserted] = index.try_emplace(*key, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(&row);
    }
    return groups;
}

std::string join_key(std::initializer_list<std::string_view> parts) {
    std::string key;
    for (const std::string_view part : parts) {
        key.append(part);
        key += KEY_SEPARATOR;
    }
    return key;
}

/*
** Rows of one account that repeat on the same day with the same amount and merchant in two or
** more files: each other file's i-th row is linked to the keeper file's i-th row. The keeper
** file has the most rows, so two identical charges of one file never fall on one keeper.
*/
int link_repeated_signatures(Db& db) {
    const std::vector<LedgerRow> rows = dedupe_detail::read_rows(db);
    const auto groups = group_rows(rows, [](const LedgerRow& row) -> std::optional<std::string> {
        if (row.curated || !row.account_id) return std::nullopt;
        const std::string key = row.merchant_key.empty()
                                    ? "exact:" + text::casefold(text::trim(row.merchant))
                                    : row.merchant_key;
        return join_key({row.institution, std::to_string(*row.account_id), row.posted_date,
                         std::to_string(row.amount_cents), key});
    });
    int linked = 0;
    for (const auto& group : groups) {
        const std::vector<SourceRows> sources = split_by_source(group);
        if (sources.size() < 2) continue;
        // One posted date per group, so row order is id order.
        const std::vector<const LedgerRow*>& keepers = sources.front().rows;
        for (std::size_t s = 1; s < sources.size(); ++s) {
            const auto& others = sources[s].rows;
            for (std::size_t i = 0; i < others.size(); ++i) {
                const LedgerRow* keeper = keepers[i % keepers.size()];
                dedupe_detail::merge_into(db, keeper->id, others[i]->id, "duplicate_import_merge",
                                          REPEATED_IMPORT_SCORE);
                ++linked;
            }
        }
    }
    return linked;
}

/*
** Rows of one account whose descriptions carry the same order or processor reference and the
** same amount in two or more files, up to three days apart: each row of another file takes the
** nearest keeper still free for that file.
*/
int link_repeated_references(Db& db) {
    const std::vector<LedgerRow> rows = dedupe_detail::read_rows(db);
    const auto groups = group_rows(rows, [](const LedgerRow& row) -> std::optional<std::string> {
        if (row.curated || !row.account_id) return std::nullopt;
        const std::string reference = source_reference_identity(row.raw_description);
        if (reference.empty()) return std::nullopt;
        return join_key({row.institution, std::to_string(*row.account_id),
                         std::to_string(row.amount_cents), reference});
    });
    int linked = 0;
    for (const auto& group : groups) {
        const std::vector<SourceRows> sources = split_by_source(group);
        if (sources.size() < 2) continue;
        const std::vector<const LedgerRow*>& keepers = sources.front().rows;
        for (std::size_t s = 1; s < sources.size(); ++s) {
            std::vector<bool> available(keepers.size(), true);
            for (const LedgerRow* row : sources[s].rows) {
                std::optional<std::size_t> chosen;
                int chosen_days = 0;
                for (std::size_t k = 0; k < keepers.size(); ++k) {
                    if (!available[k]) continue;
                    const auto days = dedupe_detail::day_difference(*row, *keepers[k]);
                    if (!days || *days > REFERENCE_MAX_DAYS) continue;
                    if (!chosen || *days < chosen_days) {
                        chosen = k;
                        chosen_days = *days;
                    }
                }
                if (!chosen) continue;
                available[*chosen] = false;
                dedupe_detail::merge_into(db, keepers[*chosen]->id, row->id,
                                          "source_reference_import_merge", REPEATED_IMPORT_SCORE);
                ++linked;
            }
        }
    }
    return linked;
}

}  // namespace

bool is_curated_source(std::string_view source) {
    return std::find(CURATED_SOURCES.begin(), CURATED_SOURCES.end(), source) !=
               CURATED_SOURCES.end() ||
           source.starts_with(CURATED_SOURCE_PREFIX);
}

std::string_view source_institution(std::string_view source) {
    return source.substr(0, source.find(':'));
}

/*
** Runs the passes in order, each over the rows still counted: repeated import files (same
** signature, then same reference), imported rows that repeat curated rows one to one, then
** composite and split overlaps. Rows once restored by the owner are never linked or kept.
** Writes `transactions` (`duplicate_of_id`, `updated_at`) and `reconciliation_events`; never
** commits, so the caller commits or rolls back. Raises only database failures.
*/
DedupeResult deduplicate_ledger(Db& db) {
    DedupeResult result;
    result.repeated_imports = link_repeated_signatures(db);
    result.repeated_imports += link_repeated_references(db);
    std::unordered_set<std::int64_t> paired;
    result.historical_overlaps = dedupe_detail::link_historical_overlaps(db, paired);
    result.split_overlaps = dedupe_detail::link_split_overlaps(db, paired);
    return result;
}

/*
** Links `duplicate_id` to `canonical_id` as a person reviewed it, without comparing dates,
** amounts or merchants, and records the reason (trimmed; a blank one reads "Reviewed as the
** same transaction") on the canonical row. Reads and writes `transactions` and
** `reconciliation_events`; no commit. Throws ValidationError: "A transaction cannot be linked
** to itself.", "Both transactions must exist.", "The canonical transaction is itself linked to
** another row.", "The duplicate transaction is already linked.".
*/
void link_reviewed_duplicate(Db& db, std::int64_t canonical_id, std::int64_t duplicate_id,
                             std::string_view reason) {
    if (canonical_id == duplicate_id) {
        throw ValidationError("A transaction cannot be linked to itself.");
    }
    const auto link_of = [&](std::int64_t id) {
        return db.query_one("SELECT duplicate_of_id FROM transactions WHERE id = :id",
                            {{":id", id}});
    };
    const auto canonical = link_of(canonical_id);
    const auto duplicate = link_of(duplicate_id);
    if (!canonical || !duplicate) throw ValidationError("Both transactions must exist.");
    if (!(*canonical)["duplicate_of_id"].is_null()) {
        throw ValidationError("The canonical transaction is itself linked to another row.");
    }
    if (!(*duplicate)["duplicate_of_id"].is_null()) {
        throw ValidationError("The duplicate transaction is already linked.");
    }
    dedupe_detail::merge_into(db, canonical_id, duplicate_id, "manual_duplicate_link",
                              REVIEWED_LINK_SCORE);
    std::string why = text::trim(reason);
    if (why.empty()) why = "Reviewed as the same transaction";
    record_reconciliation_event(db, canonical_id, "manual_duplicate_reason", REVIEWED_LINK_SCORE,
                                why);
}

}  // namespace quorvanta::ledger
