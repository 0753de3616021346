#include "ledger/imports/import_engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/categories/categorizer.hpp"
#include "ledger/imports/import_batches.hpp"
#include "ledger/imports/import_evidence.hpp"
#include "ledger/imports/import_references.hpp"
#include "ledger/imports/import_support.hpp"
#include "ledger/imports/import_window.hpp"
#include "ledger/imports/review_queue.hpp"
#include "ledger/imports/venmo_settlement.hpp"
#include "ledger/matching/matching.hpp"
#include "ledger/matching/normalization.hpp"
#include "ledger/matching/similarity.hpp"
#include "ledger/matching/source_identity.hpp"
#include "ledger/transactions/transaction_batch.hpp"

namespace quorvanta::ledger {

namespace {

using namespace import_detail;

constexpr std::int64_t EVIDENCE_WINDOW_DAYS = 3;
constexpr double ACCOUNT_IDENTITY_SIMILARITY = 0.96;
constexpr double LEGACY_SIMILARITY = 0.86;

constexpr std::string_view RELEASE_DETAILS =
    "Resolved import identity released because its resulting transaction no longer exists. The "
    "prior decision remains in this audit entry.";

/// What the run has decided about one incoming row before it is placed.
struct RowContext {
    explicit RowContext(const IncomingTransaction& incoming) : row(incoming) {}

    const IncomingTransaction& row;
    std::optional<std::int64_t> category_id;
    std::optional<CategorySuggestion> learned;
    std::string institution_key;
    std::optional<std::int64_t> account_id;
    std::string identity;             ///< the identity the row is stored or queued under
    std::string native_identity;      ///< the account-name form of a native id, else the legacy one
    std::optional<std::int64_t> day;  ///< day number of the row's date, none when it is no date

    /// The row's day number. Throws std::invalid_argument when its date is not a date.
    std::int64_t require_day() const {
        if (!day) throw std::invalid_argument("not a YYYY-MM-DD date: " + row.posted_date);
        return *day;
    }
};

/// The days an incoming row is compared across: the widest window of any check.
constexpr std::int64_t COMPARED_DAYS =
    std::max<std::int64_t>(EVIDENCE_WINDOW_DAYS, PROVISIONAL_WINDOW_DAYS);

std::optional<std::int64_t> day_of(std::string_view date) {
    const auto parsed = dates::parse(date);
    if (!parsed) return std::nullopt;
    return parsed->time_since_epoch().count();
}

/// The ledger rows a file's rows are compared with: its first to its last date, widened.
LedgerWindow compared_window(Db& db, const ParsedRows& transactions) {
    std::int64_t first = 1, last = 0;
    for (const auto& row : transactions) {
        const auto day = day_of(row.posted_date);
        if (!day) continue;
        if (first > last) {
            first = last = *day;
        } else {
            first = std::min(first, *day);
            last = std::max(last, *day);
        }
    }
    if (first > last) return LedgerWindow(db, first, last);
    return LedgerWindow(db, first - COMPARED_DAYS, last + COMPARED_DAYS);
}

class ImportRun {
public:
    ImportRun(Db& db, std::string_view filename, const ParsedRows& transactions)
        : db_(db),
          filename_(filename),
          transactions_(transactions),
          categorizer_(LearnedCategorizer::from_connection(db)),
          max_existing_id_(db.scalar("SELECT COALESCE(MAX(id), 0) FROM transactions").as_int()),
          restored_duplicates_(restored_duplicate_ids(db)),
          window_(compared_window(db, transactions)) {
        for (const auto& row : db.query(R"sql(
                SELECT DISTINCT transaction_id FROM reconciliation_events
                WHERE action = 'discover_scope_corrected' AND transaction_id IS NOT NULL)sql")) {
            scope_corrected_.insert(row[0].as_int());
        }
        for (auto& [identity, status] : queued_review_statuses(db)) {
            queued_.emplace(std::move(identity), std::move(status));
        }
    }

    ImportResult run() {
        for (const auto& row : transactions_) place(row);
        batch_.flush();
        result_.batch_id = record_import_batch(db_, filename_, result_);
        reconcile_venmo_settlements(db_);
        return result_;
    }

private:
    void place(const IncomingTransaction& row) {
        RowContext ctx(row);
        resolve_category(ctx);
        ctx.institution_key = institution_key_of(row.source);
        ctx.account_id = account_of(row.account, ctx.institution_key);
        ctx.day = day_of(row.posted_date);
        scope_identity(ctx);

        if (known_identity(ctx)) return;
        release_resolved_identity(ctx);
        if (matches_statement_evidence(ctx)) return;
        if (conflicts_with_account_identity(ctx)) return;

        const std::vector<const LedgerRow*> legacy = legacy_discover_candidates(ctx);
        if (!row.review_reason.empty()) {
            const bool has_legacy = !legacy.empty();
            queue(ctx, has_legacy ? row.review_reason + "_legacy" : row.review_reason,
                  has_legacy ? std::optional(legacy.front()->id) : std::nullopt,
                  has_legacy ? 100 : 0, /*learned_name=*/false);
            return;
        }
        if (!legacy.empty()) {
            queue(ctx, legacy.size() > 1 ? "legacy_identifier_ambiguous" : "legacy_identifier",
                  legacy.front()->id, 100);
            return;
        }
        if (overlaps_provisional_row(ctx)) return;
        insert_new(ctx);
    }

    // First the row's own category (alias-aware), else what the history suggests.
    void resolve_category(RowContext& ctx) {
        if (ctx.row.category) ctx.category_id = category_of(*ctx.row.category);
        if (!ctx.category_id) {
            ctx.learned =
                categorizer_.suggest(ctx.row.posted_date, ctx.row.merchant, ctx.row.amount_cents);
            if (ctx.learned) ctx.category_id = ctx.learned->category_id;
        }
    }

    // A CSV identity key is scoped to the ledger account the row lands in, so that the same
    // export imported for two accounts stays two sets of rows.
    void scope_identity(RowContext& ctx) {
        const IncomingTransaction& row = ctx.row;
        ctx.identity = row.external_id;
        if (row.external_id.starts_with("csv:") && !row.identity_key.empty()) {
            ctx.identity =
                "csv:" + crypto::sha256_hex(ctx.institution_key + "|" +
                                            (ctx.account_id ? std::to_string(*ctx.account_id)
                                                            : std::string("unassigned")) +
                                            "|" + row.identity_key);
        }
        ctx.native_identity = row.external_id;
        if (!row.native_id.empty() && ctx.account_id) {
            const std::string& account_name = account_name_of(*ctx.account_id);
            ctx.native_identity = "csv:" + crypto::sha256_hex(ctx.institution_key + "|" +
                                                              account_name + "|" + row.native_id);
        }
    }

    // The exact statement signatures of the file's plain CSV rows, read on first use.
    const std::unordered_set<std::string>& batch_signatures() {
        if (batch_signatures_) return *batch_signatures_;
        auto& signatures = batch_signatures_.emplace();
        for (const auto& row : transactions_) {
            if (!row.external_id.starts_with("csv:") || !row.native_id.empty() ||
                !row.review_reason.empty()) {
                continue;
            }
            signatures.insert(exact_signature(
                institution_key_of(row.source), row.posted_date, row.amount_cents,
                source_description_identity(description_text(row.raw_description, row.merchant))));
        }
        return signatures;
    }

    void consume(const std::vector<std::string>& keys) {
        consumed_.insert(keys.begin(), keys.end());
    }

    bool all_unconsumed(const std::vector<std::string>& keys) const {
        return std::none_of(keys.begin(), keys.end(),
                            [&](const std::string& key) { return consumed_.contains(key); });
    }

    // A row already stored under any of its identities.
    bool known_identity(const RowContext& ctx) {
        const auto owner =
            window_.identity_owner({ctx.identity, ctx.row.external_id, ctx.native_identity});
        if (!owner) return false;
        const std::int64_t canonical = window_.canonical(*owner);
        if (ctx.account_id) {
            consume(evidence_keys(
                ctx.institution_key, ctx.account_id, ctx.row.posted_date, ctx.row.amount_cents,
                description_text(ctx.row.raw_description, ctx.row.merchant), canonical));
        }
        const LedgerRow* existing = window_.row(*owner);
        if (existing && existing->account_id) {
            consume(evidence_keys(institution_key_of(existing->source), existing->account_id,
                                  existing->posted_date, existing->amount_cents,
                                  existing->description(), canonical));
        }
        ++result_.duplicates;
        return true;
    }

    // A decision whose transaction was deleted no longer holds the identity.
    void release_resolved_identity(const RowContext& ctx) {
        const auto queued = queued_.find(ctx.identity);
        if (queued == queued_.end() ||
            (queued->second != "imported" && queued->second != "merged")) {
            return;
        }
        if (release_resolved_review(db_, ctx.identity, RELEASE_DETAILS)) queued_.erase(queued);
    }

    /*
    ** Statement rows imported before identity keys existed. Each older row on the same
    ** account absorbs at most one incoming row per run, so repeated identical charges survive.
    */
    bool matches_statement_evidence(const RowContext& ctx) {
        const IncomingTransaction& row = ctx.row;
        if (!row.external_id.starts_with("csv:") || !row.native_id.empty() ||
            !row.review_reason.empty() || !ctx.account_id) {
            return false;
        }
        const std::string_view text = description_text(row.raw_description, row.merchant);
        const std::string description = source_description_identity(text);
        if (description.empty()) return false;
        const std::string reference = source_reference_identity(text);
        const std::int64_t day = ctx.require_day();
        std::vector<std::pair<std::int64_t, const LedgerRow*>> candidates;
        for (std::int64_t near = day - EVIDENCE_WINDOW_DAYS; near <= day + EVIDENCE_WINDOW_DAYS;
             ++near) {
            for (const LedgerRow* existing : window_.earlier_on(near, row.amount_cents)) {
                if (existing->account_id != ctx.account_id) continue;
                candidates.emplace_back(std::llabs(near - day), existing);
            }
        }
        std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
        });
        for (const auto& [distance, existing] : candidates) {
            const std::string existing_key = institution_key_of(existing->source);
            if (existing_key != ctx.institution_key) continue;
            const std::string existing_identity =
                source_description_identity(existing->description());
            const bool exact =
                existing->posted_date == row.posted_date && existing_identity == description;
            const bool by_reference =
                !reference.empty() &&
                reference == source_reference_identity(existing->description());
            if (!exact && !by_reference) continue;
            // Another incoming row of this file will claim that row exactly.
            if (!exact && batch_signatures().contains(
                              exact_signature(existing_key, existing->posted_date,
                                              existing->amount_cents, existing_identity))) {
                continue;
            }
            const auto keys = evidence_keys(
                existing_key, existing->account_id, existing->posted_date, existing->amount_cents,
                existing->description(), window_.canonical(existing->id));
            if (!all_unconsumed(keys)) continue;
            consume(keys);
            ++result_.duplicates;
            return true;
        }
        return false;
    }

    // The same bank row already sits on another account (or came in an earlier run).
    bool conflicts_with_account_identity(const RowContext& ctx) {
        if (!ctx.row.external_id.starts_with("csv:")) return false;
        for (const LedgerRow* existing : same_day_counted_rows(ctx)) {
            if (institution_key_of(existing->source) != ctx.institution_key) continue;
            if (merchant_similarity(ctx.row.merchant, existing->merchant) <
                ACCOUNT_IDENTITY_SIMILARITY) {
                continue;
            }
            if (existing->account_id == ctx.account_id && existing->id > max_existing_id_) continue;
            queue(ctx, "account_identity_conflict", existing->id, 100);
            return true;
        }
        return false;
    }

    std::vector<const LedgerRow*> same_day_counted_rows(const RowContext& ctx) const {
        std::vector<const LedgerRow*> rows;
        if (!ctx.day) return rows;
        for (const LedgerRow* existing : window_.on(*ctx.day, ctx.row.amount_cents)) {
            if (existing->counted()) rows.push_back(existing);
        }
        return rows;
    }

    // Discover card rows whose sign and scope an earlier correction fixed.
    std::vector<const LedgerRow*> legacy_discover_candidates(const RowContext& ctx) const {
        std::vector<const LedgerRow*> strong;
        if (!ctx.row.external_id.starts_with("ofx:") || !ctx.row.source.starts_with("discover:")) {
            return strong;
        }
        for (const LedgerRow* existing : same_day_counted_rows(ctx)) {
            if (!scope_corrected_.contains(existing->id)) continue;
            if (merchant_similarity(ctx.row.merchant, existing->merchant) < LEGACY_SIMILARITY) {
                continue;
            }
            strong.push_back(existing);
        }
        std::stable_partition(strong.begin(), strong.end(), [&](const LedgerRow* existing) {
            return ctx.account_id && existing->account_id == ctx.account_id;
        });
        return strong;
    }

    // Steps 11 and 12: the bank's copy of a row the household entered by hand or by receipt.
    bool overlaps_provisional_row(const RowContext& ctx) {
        const auto candidates = provisional_candidates(ctx);
        if (const auto match = confident_match(candidates)) {
            NewTransaction merged = new_transaction(ctx);
            merged.duplicate_of_id = match->transaction_id;
            insert(ctx, std::move(merged));
            batch_.add_event(match->transaction_id, "import_merge", match->score,
                             "Merged overlapping row from " + filename_);
            ++result_.matched;
            return true;
        }
        if (candidate_needs_review(candidates)) {
            queue(ctx, "", candidates.front().transaction_id, candidates.front().score);
            return true;
        }
        return false;
    }

    /*
    ** The hand-made, receipt-made and workbook rows that could be this row, as
    ** `transaction_candidates` scores them: counted rows of the amount within the window,
    ** never a row restored from a duplicate link, read by date then id, best first.
    */
    std::vector<MatchCandidate> provisional_candidates(const RowContext& ctx) const {
        const std::int64_t day = ctx.require_day();
        const std::string key = normalize_merchant(ctx.row.merchant);
        std::vector<MatchCandidate> candidates;
        for (std::int64_t near = day - PROVISIONAL_WINDOW_DAYS;
             near <= day + PROVISIONAL_WINDOW_DAYS; ++near) {
            for (const LedgerRow* existing : window_.provisional_on(near, ctx.row.amount_cents)) {
                if (!existing->counted() || restored_duplicates_.contains(existing->id)) continue;
                candidates.push_back(
                    score_candidate(key, day, existing->id, existing->day, existing->merchant));
            }
        }
        order_candidates(candidates);
        return candidates;
    }

    // Inserts the row and shows it to the checks of the rows after it.
    std::int64_t insert(const RowContext& ctx, NewTransaction row) {
        // The incoming row is read back for its turn only, so the window keeps copies of its
        // texts; a file's rows mostly share one source.
        LedgerRow added;
        if (ctx.row.source != last_source_) last_source_ = texts_.keep(ctx.row.source);
        added.source = last_source_;
        added.account_id = row.account_id;
        added.posted_date = texts_.keep(ctx.row.posted_date);
        added.amount_cents = row.amount_cents;
        added.merchant = texts_.keep(ctx.row.merchant);
        added.raw_description = ctx.row.raw_description == ctx.row.merchant
                                    ? added.merchant
                                    : texts_.keep(ctx.row.raw_description);
        added.duplicate_of_id = row.duplicate_of_id;
        const std::string identity = row.external_id;
        added.id = batch_.add(std::move(row));
        if (ctx.day) {
            added.day = *ctx.day;
            window_.add(added, identity);
        } else {
            window_.add_identity(identity, added.id);
        }
        return added.id;
    }

    // A row that no earlier check placed becomes a new ledger row.
    void insert_new(const RowContext& ctx) {
        const std::int64_t id = insert(ctx, new_transaction(ctx));
        if (ctx.learned) {
            batch_.add_event(id, "category_learned", ctx.learned->score,
                             ctx.learned->method + "; " +
                                 std::to_string(ctx.learned->evidence_count) + " historical rows");
        }
        ++result_.imported;
    }

    NewTransaction new_transaction(const RowContext& ctx) const {
        const IncomingTransaction& row = ctx.row;
        NewTransaction out;
        out.external_id = ctx.identity;
        out.posted_date = row.posted_date;
        out.merchant = row.merchant;
        out.raw_description = row.raw_description;
        out.amount_cents = row.amount_cents;
        out.category_id = ctx.category_id;
        out.account_id = ctx.account_id;
        out.notes = row.notes;
        out.source = row.source;
        out.status = row.status;
        out.excluded_from_reports = row.excluded_from_reports;
        out.reporting_kind = row.reporting_kind;
        return out;
    }

    // One queue row per identity; meeting an identity already queued counts as a duplicate.
    void queue(const RowContext& ctx, const std::string& reason,
               std::optional<std::int64_t> candidate_id, int score, bool learned_name = true) {
        if (queued_.contains(ctx.identity)) {
            ++result_.duplicates;
            return;
        }
        batch_.flush();  // the candidate may be a row of this run
        const IncomingTransaction& row = ctx.row;
        std::optional<std::string> category_name;
        if (row.category && !text::trim(*row.category).empty()) {
            category_name = row.category;
        } else if (learned_name && ctx.learned) {
            category_name = ctx.learned->category_name;
        }
        queue_import_review(db_, row, {ctx.identity, category_name, candidate_id, score, reason});
        queued_.emplace(ctx.identity, "pending");
        ++result_.review;
    }

    // The run's accounts by label: an alias, or the account of that name (made once).
    std::optional<std::int64_t> account_of(const std::optional<std::string>& label,
                                           const std::string& institution_key) {
        if (!label) return std::nullopt;
        const std::string key = join_fields({institution_key, *label});
        const auto known = accounts_.find(key);
        if (known != accounts_.end()) return known->second;
        return accounts_[key] = account_for_import(db_, label, institution_key);
    }

    // The run's categories by name (alias-aware, made once).
    std::optional<std::int64_t> category_of(const std::string& name) {
        const auto known = categories_.find(name);
        if (known != categories_.end()) return known->second;
        return categories_[name] = ledger::get_or_create_category(db_, name);
    }

    const std::string& account_name_of(std::int64_t account_id) {
        const auto known = account_names_.find(account_id);
        if (known != account_names_.end()) return known->second;
        return account_names_[account_id] =
                   db_.scalar("SELECT name FROM accounts WHERE id = :id", {{":id", account_id}})
                       .as_text();
    }

    Db& db_;
    std::string filename_;
    const ParsedRows& transactions_;
    const LearnedCategorizer categorizer_;
    const std::int64_t max_existing_id_;  ///< rows up to this id existed before the run
    std::optional<std::unordered_set<std::string>> batch_signatures_;
    std::unordered_set<std::string> consumed_;
    std::unordered_set<std::int64_t> scope_corrected_;
    const std::unordered_set<std::int64_t> restored_duplicates_;
    TextStore texts_;  ///< the texts of the rows the run inserted, for the window
    std::string_view last_source_;
    LedgerWindow window_;
    TransactionBatch batch_{db_};
    std::unordered_map<std::string, std::string> queued_;  ///< queue identity -> status
    std::unordered_map<std::string, std::optional<std::int64_t>> accounts_;
    std::unordered_map<std::int64_t, std::string> account_names_;
    std::unordered_map<std::string, std::optional<std::int64_t>> categories_;
    ImportResult result_;
};

constexpr std::int64_t IMPORT_CACHE_KIB = 64 * 1024;

/// The connection's page cache raised to at least `kib` for as long as this lives.
class CacheSize {
public:
    CacheSize(Db& db, std::int64_t kib)
        : db_(db), before_(db.scalar("PRAGMA cache_size").as_int()) {
        if (before_ >= 0 || -before_ < kib) set(-kib);
    }
    // Setting the size cannot fail on an open connection; a failure would only leave the
    // larger cache in place, so its code is not turned into an exception here.
    ~CacheSize() { set(before_); }
    CacheSize(const CacheSize&) = delete;
    CacheSize& operator=(const CacheSize&) = delete;

private:
    void set(std::int64_t value) {
        const std::string pragma = "PRAGMA cache_size = " + std::to_string(value);  // ours
        sqlite3_exec(db_.handle(), pragma.c_str(), nullptr, nullptr, nullptr);
    }
    Db& db_;
    const std::int64_t before_;
};

}  // namespace

/*
** The run is all or nothing: whatever fails (a constraint, the categoriser, a bad date) rolls
** the whole connection back, the caller's open transaction included, before the error goes on.
*/
ImportResult import_transactions(Db& db, const ParsedRows& transactions, std::string_view filename,
                                 bool commit) {
    // A large file changes more pages than the connection usually keeps; held in memory until
    // the commit, they are written once instead of spilled and rewritten.
    const CacheSize cache(db, IMPORT_CACHE_KIB);
    const NoMapping unmapped(db);
    try {
        if (!db.in_transaction()) db.begin_immediate();
        ImportRun run(db, filename, transactions);
        ImportResult result = run.run();
        if (commit) db.commit();
        return result;
    } catch (...) {
        if (db.in_transaction()) db.rollback();
        throw;
    }
}

}  // namespace quorvanta::ledger
