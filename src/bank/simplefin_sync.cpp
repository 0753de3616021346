/*
 * Drives one bridge connection through a whole synchronisation. sync_simplefin_connection takes
 * the lease, checks the trigger and loads the connection; a ConnectionSync object then commits a
 * running row, fetches and merges the date windows, imports account by account and writes the
 * closing status. The steps report through the object's members: they raise counters, add issue
 * texts or set flags, and finish turns these into one status and message. Steps commit separately,
 * so a late failure undoes just the step in progress. start_due_simplefin_sync picks at most one
 * due connection and sends it down the same path.
 */
#include "bank/simplefin_sync.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "bank/simplefin_accounts.hpp"
#include "bank/simplefin_credentials.hpp"
#include "bank/simplefin_transactions.hpp"
#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "ledger/transfers/transfers.hpp"
#include "shell/audit.hpp"
#include "shell/maintenance_lock.hpp"

namespace quorvanta::bank {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Stored times and the due threshold must come from the same formatter, because the due query
// compares them in SQL as stored.
std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

sys_days today_utc() { return std::chrono::floor<days>(clock::now()); }

// The fallback is clamped as well as the configured value. With limits 7 and 45, a setting of 90
// gives 45 and a setting of 3 gives 7. low must not be greater than high, as std::clamp requires.
std::int64_t clamped_setting(const Config& config, const char* key, std::int64_t fallback,
                             std::int64_t low, std::int64_t high) {
    return std::clamp(config.has(key) ? config.integer(key) : fallback, low, high);
}

// Joins a transaction that is already open, since SQLite refuses to start one inside another. The
// commit that ends the step then ends that outer transaction too.
void begin(Db& db) {
    if (!db.in_transaction()) db.begin_immediate();
}

// Runs `work`; a SimpleFinError goes to `refused`, a failure of the database, the file system
// or a value to `local`. The open work is rolled back before either is called.
template <class Work, class Refused, class Local>
void guarded(Db& db, Work&& work, Refused&& refused, Local&& local) {
    // The handlers run outside the try block, so an exception thrown by one of them leaves
    // guarded. An account whose error text cannot be stored therefore ends up in the outer guard
    // of run and fails the whole run.
    try {
        work();
    } catch (const SimpleFinError& error) {
        // The rollback has to come first: a handler may call store_account_error, which would
        // otherwise join the failed transaction and commit its half-done work.
        db.rollback();
        refused(error);
    } catch (const ValidationError&) {
        db.rollback();
        local();
    } catch (const DbError&) {
        db.rollback();
        local();
    } catch (const std::system_error&) {
        db.rollback();
        local();
    } catch (const nlohmann::json::exception&) {
        db.rollback();
        local();
    } catch (const std::invalid_argument&) {
        db.rollback();
        local();
    } catch (const std::out_of_range&) {
        db.rollback();
        local();
    }
}

// The due query in start_due_simplefin_sync states this same rule in SQL; change both together, or
// connections get picked that have nothing to import.
bool open_and_mapped(const SimpleFinAccountRow& account) {
    return account.status == "open" && account.ledger_account_id.has_value();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // Looks at the text built so far and not at the position, so empty leading parts add no
        // separator: "", "a", "b" gives "a; b" with the separator "; ".
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// The bridge's messages that concern a mapped account (or no known account at all).
std::vector<std::string> relevant_provider_errors(
    const std::vector<std::string>& errors, const std::vector<SimpleFinAccountRow>& accounts) {
    // Leans towards reporting: a message is dropped just when it names at least one open account
    // and all the accounts it names are unmapped. A message that names nobody is kept.
    std::vector<std::string> relevant;
    for (const auto& message : errors) {
        const std::string folded = text::casefold(message);
        const auto named = [&](auto field) {
            std::vector<const SimpleFinAccountRow*> found;
            for (const auto& account : accounts) {
                // Closed accounts are not looked for, so a message that names just a closed,
                // unmapped account matches nothing and is kept.
                if (account.status != "open") continue;
                const std::string name = text::casefold(bounded_string(field(account), 10000));
                // Very short names would turn up inside ordinary words: "ira" is found in
                // "expiration". Such an account cannot cause a message to be dropped.
                if (text::length(name) >= 4 && folded.find(name) != std::string::npos) {
                    found.push_back(&account);
                }
            }
            return found;
        };
        // Account names are tried first because an institution's name matches all its open
        // accounts. If a message names an unmapped "Savings" and its bank, the account name alone
        // decides and the message is dropped, even though a mapped account at that bank exists.
        auto found = named([](const SimpleFinAccountRow& a) { return a.account_name; });
        if (found.empty())
            found = named([](const SimpleFinAccountRow& a) { return a.institution_name; });
        // std::all_of is true for an empty list, so the test for an empty result is what keeps
        // messages that name no known account.
        const bool only_unmapped =
            !found.empty() && std::all_of(found.begin(), found.end(), [](const auto* account) {
                return !account->ledger_account_id;
            });
        if (!only_unmapped) relevant.push_back(message);
    }
    return relevant;
}

// Holds the state of a single run. Counters, issues and flags are not reset, so an object serves
// one call of run. The database, configuration and hooks are held by reference and must outlive
// it.
class ConnectionSync {
public:
    ConnectionSync(Db& db, const Config& config, const SimpleFinHooks& hooks,
                   SimpleFinConnectionRow connection, std::string trigger)
        : db_(db),
          config_(config),
          hooks_(hooks),
          connection_(std::move(connection)),
          trigger_(std::move(trigger)),
          today_(today_utc()) {}

    SimpleFinSyncResult run() {
        // The running row is committed before the guard begins, so the rollback of a failed
        // synchronise leaves it in place for finish to close.
        start_run();
        guarded(
            db_, [&] { synchronise(); },
            [&](const SimpleFinError& error) {
                failed_ = true;
                // The error is caught by reference, so its real type is still there to ask.
                // Refusals of another type leave disconnected_ false, and the connection ends in
                // "error", which the scheduler tries again.
                if (const auto* api = dynamic_cast<const SimpleFinApiError*>(&error)) {
                    disconnected_ = api->disconnected();
                }
                // Replaces the list instead of adding to it: once the run as a whole fails, the
                // account issues gathered before are dropped and the cause stands alone.
                issues_ = {text::cut(error.what(), 300)};
            },
            [&] {
                failed_ = true;
                issues_ = {"The local SimpleFIN sync state could not be updated."};
            });
        return finish();
    }

private:
    void start_run() {
        // The attempt time is stored before any work is done. A run that breaks off still counts
        // as an attempt, so the scheduler waits out the interval instead of choosing the same
        // connection again at once.
        begin(db_);
        db_.execute(R"sql(
            INSERT INTO simplefin_sync_runs (connection_id, "trigger", status)
            VALUES (:connection, :trigger, 'running'))sql",
                    {{":connection", connection_.id}, {":trigger", trigger_}});
        // Must be read before another insert on this database handle, because that would change
        // the last row id.
        result_.run_id = db_.last_insert_rowid();
        const std::string now = now_timestamp();
        db_.execute(R"sql(
            UPDATE simplefin_connections SET last_attempt_at = :now, updated_at = :now
            WHERE id = :id)sql",
                    {{":now", now}, {":id", connection_.id}});
        // Committing here ends the write transaction before the network requests start, so other
        // writers do not wait for the bridge, and the running row can be seen meanwhile.
        db_.commit();
    }

    void synchronise() {
        const std::string access_url =
            decrypt_access_url(config_.path("SIMPLEFIN_CREDENTIAL_KEY_PATH"),
                               connection_.connection_key, connection_.access_url_ciphertext);
        // The result is not used; a refused URL shows itself as an exception, which ends the run
        // before a client exists or a request is sent.
        validated_bridge_url(access_url, config_, /*access_url=*/true);

        const auto windows = transaction_windows(window_start(), today_);
        windows_ = static_cast<std::int64_t>(windows.size());
        auto client = simplefin_client(config_, access_url, hooks_);
        // All windows are fetched before account data is stored. If the third of four requests
        // fails, the coverage dates have not moved and the next run asks for the same history
        // again.
        std::vector<SimpleFinResponse> replies;
        for (const auto& [from, through] : windows) {
            replies.push_back(client->accounts(from, through, false));
        }
        const SimpleFinResponse merged = merge_simplefin_responses(replies);
        // Remembered apart from issues_, which receives the bridge's messages later and filtered.
        // finish needs the plain fact when no account is mapped.
        merged_had_errors_ = !merged.errors.empty();

        // The refresh has a commit of its own, so the account rows stay up to date even when an
        // import below is rolled back.
        begin(db_);
        refresh_simplefin_accounts(db_, connection_, merged);
        db_.commit();

        // Points into merged.accounts, which must stay unchanged while the map is used. The keys
        // are derived from connection key, connection id and account id so that they can be looked
        // up by the account_key of the stored rows.
        std::map<std::string, const nlohmann::json*> payloads;
        for (const auto& account : merged.accounts) {
            const std::string id = bounded_member(account, "id", 500);
            const std::string conn = bounded_member(account, "conn_id", 500);
            payloads[account_key(connection_.connection_key, scoped_account_id(conn, id))] =
                &account;
        }
        const std::vector<SimpleFinAccountRow> accounts =
            simplefin_accounts_of(db_, connection_.id);
        for (const auto& account : accounts) {
            if (!open_and_mapped(account)) continue;
            // Counted before the payload is looked up, so an account the bridge left out still
            // counts as mapped. finish relies on this to tell "nothing mapped" from "everything
            // failed".
            ++mapped_;
            const auto payload = payloads.find(account.account_key);
            if (payload == payloads.end()) {
                const std::string missing = "SimpleFIN did not return this mapped account.";
                // A missing account is an issue of that account alone; the loop goes on with the
                // others.
                store_account_error(account, missing);
                issues_.push_back(account.account_name + ": " + missing);
                continue;
            }
            sync_account(account, *payload->second);
        }

        // Pairing comes after the account loop because the two sides of a transfer can arrive
        // through different accounts. The imports are committed by then, so a failure here adds an
        // issue and takes none of them back.
        guarded(
            db_,
            [&] {
                begin(db_);
                transfers_resolved_ =
                    ledger::auto_reconcile_transfers(db_, dates::format(today_)).resolved;
                db_.commit();
            },
            [&](const SimpleFinError&) {
                issues_.push_back("Automatic transfer reconciliation could not be completed.");
            },
            [&] {
                issues_.push_back("Automatic transfer reconciliation could not be completed.");
            });

        // These messages count as issues: if both of two mapped accounts were imported and one
        // message remains, the run is partial with "Synced 2 account(s); 1 issue(s)."
        for (auto& message :
             relevant_provider_errors(merged.errors, simplefin_accounts_of(db_, connection_.id))) {
            issues_.push_back(std::move(message));
        }
    }

    // The first day to ask for: five days before the oldest coverage of the open mapped
    // accounts, or the configured look-back for accounts never synchronised.
    sys_days window_start() const {
        std::optional<std::string> earliest;
        for (const auto& account : simplefin_accounts_of(db_, connection_.id)) {
            if (!open_and_mapped(account)) continue;
            // The coverage date goes first because it advances even when nothing was posted. A
            // quiet account whose last transaction is months old then does not pull the window
            // back by months.
            const auto& known = account.last_covered_date ? account.last_covered_date
                                                          : account.last_transaction_date;
            // The dates are compared as text. Validity is tested first, so a malformed date
            // neither becomes the earliest nor reaches the parse below.
            if (known && dates::is_valid(*known) && (!earliest || *known < *earliest))
                earliest = known;
        }
        // A date of 10 March gives 5 March; the overlap picks up transactions that the bridge
        // delivers late. The upper limit matters for a stored date far ahead of today, where the
        // start would pass the end and no window would be requested.
        if (earliest) return std::min(*dates::parse(*earliest) - days(5), today_);
        const std::int64_t lookback =
            clamped_setting(config_, "SIMPLEFIN_INITIAL_LOOKBACK_DAYS", 45, 7, 45);
        // Both ends are included, hence the minus one: a look-back of 45 means today and the 44
        // days before it, which fits one window exactly.
        return today_ - days(lookback - 1);
    }

    // Guard and transaction belong to this account alone, so a refused one loses just its own rows
    // and the accounts imported before it stay committed.
    void sync_account(const SimpleFinAccountRow& account, const nlohmann::json& payload) {
        guarded(
            db_,
            [&] {
                begin(db_);
                const SimpleFinAccountResult counted =
                    sync_simplefin_account(db_, account, payload, dates::format(today_));
                db_.commit();
                // Counters are raised after the commit, so an import that is rolled back leaves no
                // trace in the totals.
                ++result_.accounts;
                result_ += counted;
            },
            [&](const SimpleFinError& error) {
                const std::string text = text::cut(error.what(), 300);
                // Runs after the rollback and in a transaction of its own, otherwise the error
                // text would vanish with the failed import.
                store_account_error(account, text);
                issues_.push_back(text);
            },
            [&] {
                const std::string text = "The local SimpleFIN transaction import failed.";
                store_account_error(account, text);
                issues_.push_back(text);
            });
    }

    void store_account_error(const SimpleFinAccountRow& account, const std::string& error) {
        // Leaves last_sync_at and the coverage date alone, so the next run still asks for the days
        // this account lacks. The text stays until sync_simplefin_account succeeds and clears it.
        begin(db_);
        db_.execute(R"sql(
            UPDATE simplefin_accounts SET last_error = :error, updated_at = :now WHERE id = :id)sql",
                    {{":error", error}, {":now", now_timestamp()}, {":id", account.id}});
        db_.commit();
    }

    SimpleFinSyncResult finish() {
        std::string status, message;
        // The order of the cases matters: a failed run comes first, then a connection without
        // mapped accounts, and then issues weighed against imported accounts. With 3 mapped
        // accounts, 2 imports and an issue give partial, no imports and an issue give failed, and
        // 3 imports without an issue give success.
        if (failed_) {
            status = "failed";
            message = "SimpleFIN connection sync failed.";
        } else {
            const std::string synced = std::to_string(result_.accounts);
            if (mapped_ == 0) {
                status = merged_had_errors_ ? "partial" : "success";
                message = "Connected; map at least one SimpleFIN account to enable imports.";
            } else if (!issues_.empty() && result_.accounts > 0) {
                status = "partial";
                // The number of issues can exceed the number of failed accounts, because transfer
                // pairing and bridge messages add entries as well.
                message = "Synced " + synced + " account(s); " + std::to_string(issues_.size()) +
                          " issue(s).";
            } else if (!issues_.empty()) {
                status = "failed";
                message = "All " + std::to_string(mapped_) + " mapped account sync(s) failed.";
            } else {
                status = "success";
                message = "Synced " + synced + " account(s).";
            }
            if (result_.compared > 0) {
                message +=
                    " Compared " + std::to_string(result_.compared) +
                    " SimpleFIN transaction(s): " + std::to_string(result_.comparison_matched) +
                    " matched and " + std::to_string(result_.comparison_missing) +
                    " missing from Quorvanta.";
            }
            if (transfers_resolved_ > 0) {
                message += " Automatically resolved " + std::to_string(transfers_resolved_) +
                           " transfer side(s).";
            }
            // One window is the normal case. If the oldest coverage lies 100 days back, the start
            // is 105 days back, and those 106 days take three windows of 45, 45 and 16 days.
            if (windows_ > 1) {
                message += " Recovered the outstanding history in " + std::to_string(windows_) +
                           " provider-safe date windows.";
            }
        }
        const std::string issue_text = bounded_string(join(issues_, "; "), 800);
        // The due query accepts "active" and "error" but not "disconnected": a failed connection
        // is retried after the interval, while a disconnected one is left out of scheduled runs. A
        // partial run counts as active.
        const std::string connection_status =
            disconnected_ ? "disconnected" : (status == "failed" ? "error" : "active");
        const std::string now = now_timestamp();

        // Connection, run row and audit entry share one commit, so a run is not shown as finished
        // without its outcome on the connection.
        begin(db_);
        // Just a full success moves last_sync_at. After a partial run the connection is active but
        // keeps its earlier time.
        db_.execute(R"sql(
            UPDATE simplefin_connections
            SET status = :status, last_error = :error, updated_at = :now,
                last_sync_at = CASE WHEN :success THEN :now ELSE last_sync_at END
            WHERE id = :id)sql",
                    {{":status", connection_status},
                     {":error", issue_text},
                     {":now", now},
                     {":success", status == "success"},
                     {":id", connection_.id}});
        db_.execute(R"sql(
            UPDATE simplefin_sync_runs
            SET status = :status, account_count = :accounts, imported_count = :imported,
                duplicate_count = :duplicates, matched_count = :matched, review_count = :review,
                comparison_count = :compared, comparison_match_count = :comparison_matched,
                comparison_missing_count = :comparison_missing, message = :message,
                last_error = :error, finished_at = :now
            WHERE id = :id)sql",
                    {{":status", status},
                     {":accounts", result_.accounts},
                     {":imported", result_.imported},
                     {":duplicates", result_.duplicates},
                     {":matched", result_.matched},
                     {":review", result_.review},
                     {":compared", result_.compared},
                     {":comparison_matched", result_.comparison_matched},
                     {":comparison_missing", result_.comparison_missing},
                     {":message", message},
                     {":error", issue_text},
                     {":now", now},
                     {":id", result_.run_id}});
        // The number of resolved transfers and of windows has no column in the run row; the audit
        // entry keeps them as separate values.
        record_audit(db_, "simplefin_sync_run", result_.run_id, "completed", std::nullopt,
                     nlohmann::json{{"status", status},
                                    {"accounts", result_.accounts},
                                    {"imported", result_.imported},
                                    {"duplicates", result_.duplicates},
                                    {"matched", result_.matched},
                                    {"review", result_.review},
                                    {"compared", result_.compared},
                                    {"comparison_matched", result_.comparison_matched},
                                    {"comparison_missing", result_.comparison_missing},
                                    {"transfers_resolved", transfers_resolved_},
                                    {"catchup_windows", windows_}},
                     message);
        db_.commit();

        result_.status = status;
        result_.message = issue_text.empty() ? message : message + " " + issue_text;
        return result_;
    }

    Db& db_;
    const Config& config_;
    const SimpleFinHooks& hooks_;
    SimpleFinConnectionRow connection_;
    std::string trigger_;
    // Fixed when the object is made, so that windows, coverage dates and transfer pairing agree on
    // the day even if the run passes midnight UTC.
    sys_days today_;
    SimpleFinSyncResult result_;
    // Any entry here rules out "success" once an account is mapped, so add problems and not mere
    // notices.
    std::vector<std::string> issues_;
    std::int64_t mapped_ = 0;
    std::int64_t windows_ = 0;
    int transfers_resolved_ = 0;
    bool merged_had_errors_ = false;
    bool failed_ = false;
    bool disconnected_ = false;
};

}  // namespace

std::vector<std::pair<sys_days, sys_days>> transaction_windows(sys_days start, sys_days end) {
    std::vector<std::pair<sys_days, sys_days>> windows;
    // The step equals the window length and the last day is the start plus length minus one, so
    // windows neither overlap nor leave a gap: 100 days become 45, 45 and 10. A start after the
    // end gives an empty list.
    for (sys_days from = start; from <= end; from += days(MAX_TRANSACTION_RANGE_DAYS)) {
        windows.emplace_back(from, std::min(end, from + days(MAX_TRANSACTION_RANGE_DAYS - 1)));
    }
    return windows;
}

SimpleFinResponse merge_simplefin_responses(const std::vector<SimpleFinResponse>& replies) {
    SimpleFinResponse merged;
    std::set<std::string> errors_seen;
    // The maps sort by key, so separate lists keep the order in which connections and accounts
    // were first seen.
    std::vector<std::string> connection_order;
    std::map<std::string, nlohmann::json> connections;
    // Gathers one account over several replies. Its transactions are kept apart from the fields,
    // because the fields are overwritten by later replies while the list grows.
    struct MergedAccount {
        nlohmann::json fields;
        nlohmann::json transactions = nlohmann::json::array();
        bool invalid_list = false;
        std::set<std::string> seen;
    };
    std::vector<std::string> account_order;
    std::map<std::string, MergedAccount> accounts;

    for (const auto& reply : replies) {
        for (const auto& message : reply.errors) {
            if (errors_seen.insert(message).second) merged.errors.push_back(message);
        }
        for (const auto& connection : reply.connections) {
            std::string key = bounded_member(connection, "conn_id", 500);
            // A connection without an id is known by its whole content: identical copies fall
            // together and different ones stay apart.
            if (key.empty()) key = json_text::canonical(connection);
            // Must come before the assignment, which creates the key.
            if (!connections.contains(key)) connection_order.push_back(key);
            connections[key] = connection;
        }
        for (const auto& account : reply.accounts) {
            const std::string id = bounded_member(account, "id", 500);
            if (id.empty()) continue;
            // The connection id is part of the key because two institutions may use the same
            // account id.
            const std::string key = scoped_account_id(bounded_member(account, "conn_id", 500), id);
            if (!accounts.contains(key)) account_order.push_back(key);
            MergedAccount& into = accounts[key];
            // Replies arrive oldest window first, so the fields of the newest one remain.
            into.fields = account;
            const auto listed = account.find("transactions");
            // Once a reply held a malformed list, later lists are ignored, so a good window cannot
            // hide the bad one.
            if (listed == account.end() || into.invalid_list) continue;
            if (!listed->is_array()) {
                // Kept as given, so that the account's own sync refuses it with its sentence.
                into.invalid_list = true;
                into.transactions = *listed;
                continue;
            }
            for (const auto& transaction : *listed) {
                if (!transaction.is_object()) continue;
                std::string identity = bounded_member(transaction, "id", 500);
                if (identity.empty()) identity = json_text::canonical(transaction);
                // Here the first copy wins, unlike the account fields: a transaction returned by
                // two windows is listed once, as the earlier reply gave it.
                if (into.seen.insert(identity).second) into.transactions.push_back(transaction);
            }
        }
    }
    for (const auto& key : connection_order) merged.connections.push_back(connections[key]);
    for (const auto& key : account_order) {
        MergedAccount& account = accounts[key];
        // Replaces the last reply's own list with the gathered one; an account without any list
        // receives an empty array.
        account.fields["transactions"] = std::move(account.transactions);
        merged.accounts.push_back(std::move(account.fields));
    }
    return merged;
}

SimpleFinSyncResult sync_simplefin_connection(Db& db, const Config& config,
                                              std::int64_t connection_id, std::string_view trigger,
                                              bool maintenance_already_held,
                                              const SimpleFinHooks& hooks) {
    // Declared outside the block so that the lease lasts until the function returns or throws, and
    // thus covers the whole run.
    std::optional<shell::MaintenanceLease> lease;
    const std::string lock_path = config.str("MAINTENANCE_LOCK_PATH");
    if (!maintenance_already_held && !lock_path.empty() && !config.flag("MAINTENANCE_LOCK_HELD")) {
        try {
            lease.emplace(shell::exclusive_maintenance(lock_path, "SimpleFIN synchronization",
                                                       /*blocking=*/trigger != "manual"));
        } catch (const MaintenanceBusy& busy) {
            // Turned into SimpleFinError so that callers have one type to handle.
            throw SimpleFinError(std::string("Sync deferred: ") + busy.what());
        }
    }
    // Checked before the run row is written, so a refused call leaves nothing in the database.
    if (trigger != "manual" && trigger != "scheduled" && trigger != "connection") {
        throw SimpleFinError("The SimpleFIN sync trigger is invalid.");
    }
    auto connection = find_simplefin_connection(db, connection_id);
    if (!connection) throw SimpleFinError("That SimpleFIN connection no longer exists.");
    return ConnectionSync(db, config, hooks, std::move(*connection), std::string(trigger)).run();
}

nlohmann::json start_due_simplefin_sync(Db& db, const Config& config, const SimpleFinHooks& hooks) {
    const std::int64_t hours = clamped_setting(config, "SIMPLEFIN_SYNC_INTERVAL_HOURS", 6, 1, 24);
    // With 6 hours at 12:00 the threshold is 06:00; an attempt at exactly 06:00 is already due.
    const std::string threshold = clock::sql_timestamp(clock::now() - std::chrono::hours(hours));
    // Goes by the last attempt and not the last success, so a failing connection also waits out
    // the interval. The first sort term is 0 for connections never attempted, which puts them
    // ahead of the oldest attempt.
    const auto due = db.scalar(R"sql(
        SELECT c.id FROM simplefin_connections AS c
        WHERE c.status IN ('active', 'error')
          AND (c.last_attempt_at IS NULL OR c.last_attempt_at = ''
               OR c.last_attempt_at <= :threshold)
          AND EXISTS (
              SELECT 1 FROM simplefin_accounts AS a
              WHERE a.connection_id = c.id AND a.status = 'open'
                AND a.ledger_account_id IS NOT NULL)
        ORDER BY (c.last_attempt_at IS NOT NULL AND c.last_attempt_at <> ''), c.last_attempt_at,
                 c.id
        LIMIT 1)sql",
                               {{":threshold", threshold}});
    if (due.is_null()) {
        return {{"provider", "simplefin"},
                {"status", "idle"},
                {"message", "No SimpleFIN connection is due."}};
    }
    // Handles one connection per call. Its attempt time is renewed by the run, so the next call
    // reaches another connection that is due.
    const SimpleFinSyncResult result =
        sync_simplefin_connection(db, config, due.as_int(), "scheduled", false, hooks);
    return {{"provider", "simplefin"},
            {"status", result.status},
            {"run_id", result.run_id},
            {"accounts", result.accounts},
            {"imported", result.imported},
            {"duplicates", result.duplicates},
            {"matched", result.matched},
            {"review", result.review},
            {"compared", result.compared},
            {"comparison_matched", result.comparison_matched},
            {"comparison_missing", result.comparison_missing},
            {"message", result.message}};
}

}  // namespace quorvanta::bank
