/*
 * Judges how far a profile is set up and returns the verdict as cards with wording and a state.
 * setup_readiness first takes its counts, because the card sentences and is_fresh reuse them, then
 * builds the required cards through core_card and the optional ones in place, and last tallies the
 * finished lists. A state is a plain string, and ready_count looks for "ready", so the wording of
 * a state decides the tally. The dismissal flag lives in one app_settings row, which
 * dismiss_onboarding writes and onboarding_dismissed reads back.
 */
#include "insights/setup_readiness.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bank/bank_sync_sources.hpp"
#include "bank/simplefin_health.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "insights/backup_status.hpp"
#include "insights/overview_sources.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/imports/import_batches.hpp"
#include "ledger/transactions/transaction_list.hpp"
#include "receipts/receipt_page_sources.hpp"
#include "receipts/receipt_records.hpp"
#include "shell/profile/profile.hpp"

namespace quorvanta::insights {

namespace {

// Starting from an explicit array keeps an empty list as [] in the JSON, where a
// default-constructed value would come out as null.
nlohmann::json cards_json(const std::vector<ReadinessCard>& cards) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& card : cards) list.push_back(card.to_json());
    return list;
}

// Compares with the exact text "ready"; cards in "action", "attention" or "optional" add nothing,
// so a respelled state would silently drop out of the tally.
std::int64_t ready_count(const std::vector<ReadinessCard>& cards) {
    std::int64_t ready = 0;
    for (const auto& card : cards) ready += card.state == "ready" ? 1 : 0;
    return ready;
}

// A setting of 0 selects the default and does not mean a window of no hours; other numbers pass
// through with their fraction.
double readiness_stale_hours(const Config& config) {
    const double hours = config.number("BACKUP_STALE_HOURS");
    return hours == 0 ? DEFAULT_BACKUP_STALE_HOURS : hours;
}

// A required card: "Ready" with its sentence, else the state, value and sentence of the step.
ReadinessCard core_card(std::string key, std::string label, bool ready, std::string ready_detail,
                        std::string value, std::string detail, std::string state,
                        std::string endpoint = "", std::string action = "") {
    // Endpoint and action are set before the branch, so a finished step keeps its link. Both
    // sentences arrive already built, and the one that doesn't apply is dropped.
    ReadinessCard card{.key = std::move(key),
                       .label = std::move(label),
                       .required = true,
                       .endpoint = std::move(endpoint),
                       .action = std::move(action)};
    if (ready) {
        card.value = "Ready";
        card.detail = std::move(ready_detail);
        card.state = "ready";
    } else {
        card.value = std::move(value);
        card.detail = std::move(detail);
        card.state = std::move(state);
    }
    return card;
}

}  // namespace

// The two totals come from the defaults in the struct and not from the list sizes, so adding or
// removing a card means changing them too.
nlohmann::json SetupReadiness::to_json() const {
    return {{"core", cards_json(core)},
            {"optional", cards_json(optional)},
            {"core_ready", core_ready},
            {"optional_ready", optional_ready},
            {"core_total", core_total},
            {"optional_total", optional_total},
            {"is_fresh", is_fresh},
            {"onboarding_dismissed", onboarding_dismissed},
            {"counts",
             {{"transactions", counts.transactions},
              {"receipts", counts.receipts},
              {"imports", counts.imports},
              {"balances", counts.balances},
              {"bank_connections", counts.bank_connections}}},
            {"database_name", database_name}};
}

bool database_checks_pass(Db& db) {
    // Both checks read the whole file, so their verdict is kept for as long as the database is
    // unchanged (no commit by any connection since); the folder is checked every time.
    const auto check = [&] {
        // A sound file gives exactly one row reading "ok"; otherwise the rows describe problems.
        // The foreign-key check returns a row for each violation, so no rows means a pass, and it
        // is skipped once the quick check has failed.
        const auto quick = db.query("PRAGMA quick_check");
        const bool passed = quick.size() == 1 && quick[0][0].as_text() == "ok" &&
                            db.query("PRAGMA foreign_key_check").empty();
        return std::vector<Value>{Value(passed)};
    };
    const bool sound = db.remembered("database checks", check)[0].as_int() == 1;
    if (!sound) return false;
    // A bare file name such as "ledger.db" has an empty parent path, so the path is made absolute
    // first. The folder itself must be writable because SQLite creates its journal files beside
    // the database.
    const std::filesystem::path folder = std::filesystem::absolute(db.path()).parent_path();
    return ::access(folder.c_str(), W_OK) == 0;
}

// Without a stored text the answer is false; a stored text is judged by text::is_truthy, so the
// row's mere presence doesn't hide the guidance.
bool onboarding_dismissed(Db& db) {
    const auto value = db.scalar("SELECT value_text FROM app_settings WHERE key = :key",
                                 {{":key", ONBOARDING_DISMISSED_KEY}})
                           .opt_text();
    return value && text::is_truthy(*value);
}

// Upserts on the key, so repeating the call keeps one row and rewrites it with a new timestamp.
// The conflict clause needs a unique constraint on app_settings.key.
void dismiss_onboarding(Db& db) {
    db.execute(R"sql(
        INSERT INTO app_settings (key, value_text, updated_at)
        VALUES (:key, 'true', :now)
        ON CONFLICT(key) DO UPDATE SET value_text = excluded.value_text,
                                       updated_at = excluded.updated_at)sql",
               {{":key", ONBOARDING_DISMISSED_KEY}, {":now", clock::sql_timestamp(clock::now())}});
}

SetupReadiness setup_readiness(Db& db, const Config& config, shell::AIWorkSlot* ai_slot) {
    SetupReadiness result;
    result.database_name = db.path().filename().string();
    result.counts.transactions = ledger::transaction_row_count(db);
    result.counts.receipts = receipts::receipt_status_counts(db).total;
    result.counts.imports = ledger::import_batch_count(db);
    result.counts.balances = ledger::balance_snapshot_count(db);
    result.counts.bank_connections =
        bank::browser_connection_health(db).connections + bank::simplefin_health(db).connections;

    // Inactive accounts count in neither figure, and an account with several of the three flags
    // counts once. With three accounts, one inactive and one of the others flagged for both
    // position and reconciliation, the card reads "1 tracked account configured from 2 active."
    std::int64_t active = 0;
    std::int64_t configured = 0;
    for (const Row& account : ledger::all_accounts(db)) {
        if (account.integer("active") != 1) continue;
        ++active;
        if (account.integer("include_in_position") == 1 ||
            account.integer("include_in_retirement") == 1 ||
            account.integer("reconciliation_enabled") == 1) {
            ++configured;
        }
    }
    const HouseholdProfile household =
        household_profile(db, config.list("TAILSCALE_ALLOWED_USERS"));
    // Trimmed first, so an owner name of only spaces still leaves the household step open.
    const bool identity_ready = !text::trim(household.owner_name).empty();

    result.core.push_back(core_card(
        "database", "Local database", database_checks_pass(db),
        "SQLite integrity and foreign-key checks passed; the profile directory is writable.",
        "Needs attention", "The local database or its profile directory failed a readiness check.",
        "attention"));
    result.core.push_back(core_card(
        "household", "Household identity", identity_ready,
        household.household_name + " is owned by " + household.owner_name + ".", "Start here",
        "Name this isolated profile and identify its owner before sharing access.", "action",
        "ledger.settings", "Name this profile"));
    // Active accounts alone don't finish this step: with none of them flagged, configured is 0 and
    // the card stays at "action".
    result.core.push_back(core_card(
        "accounts", "Financial accounts", configured > 0,
        counted(configured, "tracked account") + " configured from " + std::to_string(active) +
            " active.",
        "Start here",
        "Add the accounts whose balances, statements, or retirement value you want to track.",
        "action", "ledger.accounts_and_reconciliation", "Configure accounts"));
    // Imports only shape the sentence, while transactions decide readiness: one transaction
    // without an import gives "1 transaction across 0 imports." and a ready card.
    const std::int64_t imports = result.counts.imports;
    result.core.push_back(
        core_card("ledger", "Ledger data", result.counts.transactions > 0,
                  thousands(result.counts.transactions) + " transaction" +
                      (result.counts.transactions == 1 ? "" : "s") + " across " +
                      thousands(imports) + " import" + (imports == 1 ? "" : "s") + ".",
                  "Start here",
                  "Add a transaction or import a statement; an empty ledger is valid until then.",
                  "action", "ledger.imports", "Add or import data"));

    const receipts::ReceiptReaderReadiness reader =
        receipts::receipt_reader_readiness(db, config, ai_slot);
    const std::int64_t stored = result.counts.receipts;
    result.optional.push_back(
        {.key = "receipt_ai",
         .label = "Receipt reading",
         .value = reader.effective_label,
         .detail = thousands(stored) + " receipt" + (stored == 1 ? "" : "s") + " stored. " +
                   (reader.effective_ready
                        ? "The selected reader is ready."
                        : "The selected reader needs setup; manual receipt storage still works."),
         .state = reader.effective_ready ? "ready" : "attention",
         .endpoint = "ledger.receipts",
         .action = "Open receipts"});

    // Unlike the receipt reader, whose card asks for attention when it isn't ready, a provider
    // that isn't ready gives a merely "optional" card with no endpoint or action.
    const AiProviderReadiness provider = ai_provider_readiness(db, config, ai_slot);
    ReadinessCard ask{
        .key = "ask_quorvanta", .label = "Ask Quorvanta", .value = provider.effective_label};
    if (provider.effective_ready) {
        ask.detail =
            "The selected AI provider can answer read-only questions from a bounded local "
            "snapshot.";
        ask.state = "ready";
        ask.endpoint = "ledger.ask_quorvanta";
        ask.action = "Ask a question";
    } else {
        ask.detail =
            "All finance and planning features work without AI; Ask Quorvanta remains optional.";
        ask.state = "optional";
    }
    result.optional.push_back(std::move(ask));

    const std::int64_t connections = result.counts.bank_connections;
    result.optional.push_back(
        {.key = "bank_automation",
         .label = "Bank connections",
         .value = connections > 0 ? "Configured" : "Optional",
         .detail = connections > 0
                       ? counted(connections, "connection") + " configured."
                       : "File imports remain available without connecting or saving bank "
                         "credentials.",
         .state = connections > 0 ? "ready" : "optional",
         .endpoint = "ledger.bank_sync",
         .action = "Manage bank sync"});

    const bool serve = config.flag("TAILSCALE_SERVE_ENABLED");
    const std::int64_t logins =
        static_cast<std::int64_t>(household.effective_tailscale_users.size());
    // The serve flag is weighed before the logins: with it off the card is "optional" however many
    // logins exist, and with it on zero logins means "attention". Just that last case carries an
    // endpoint and action, since the owner has a step to take there.
    ReadinessCard phone{.key = "phone_access", .label = "Private phone access"};
    if (serve && logins > 0) {
        phone.value = "Available";
        phone.detail = "Tailscale Serve is restricted to " + std::to_string(logins) +
                       (logins == 1 ? " authorized identity." : " authorized identities.");
        phone.state = "ready";
    } else if (serve) {
        phone.value = "Needs owner";
        phone.detail =
            "Tailscale Serve is enabled, but all remote identities are blocked until the owner "
            "allowlist is configured.";
        phone.state = "attention";
        phone.endpoint = "ledger.settings";
        phone.action = "Authorize owner";
    } else {
        phone.value = "Optional";
        phone.detail =
            "Quorvanta remains loopback-only. Enable Tailscale Serve only if this profile needs "
            "private remote access.";
        phone.state = "optional";
    }
    result.optional.push_back(std::move(phone));

    const HealthCard backup =
        _read_backup_status(config.path("BACKUP_STATUS_PATH"), config.path("BACKUP_LOG_PATH"),
                            readiness_stale_hours(config));
    // Attention is tested first and wins over any value text. After that the state hangs on the
    // exact wording "Not configured", so changing that text where the backup status is read would
    // turn an unconfigured backup into a ready one here.
    result.optional.push_back({.key = "backup",
                               .label = "Offsite backup",
                               .value = backup.value,
                               .detail = backup.detail,
                               .state = backup.state == "attention"        ? "attention"
                                        : backup.value != "Not configured" ? "ready"
                                                                           : "optional",
                               .endpoint = "ledger.recovery",
                               .action = "Open recovery"});

    result.core_ready = ready_count(result.core);
    result.optional_ready = ready_count(result.optional);
    // Accounts and bank connections don't enter into this, so a profile that has either but no
    // records still counts as fresh.
    result.is_fresh = result.counts.transactions == 0 && result.counts.receipts == 0 &&
                      result.counts.imports == 0 && result.counts.balances == 0;
    result.onboarding_dismissed = onboarding_dismissed(db);
    return result;
}

}  // namespace quorvanta::insights
