/*
 * Keeps the stored bridge connections and provider accounts in step with the provider's replies,
 * and ties provider accounts to ledger accounts. Connecting claims a token, stores the encrypted
 * URL, then refreshes the accounts from a first reply. Account keys are derived from the
 * connection key, so a stable connection key is what lets a later refresh find the same rows and
 * keep their mappings. Mapping works on those rows and holds a ledger account to one provider
 * account at a time. None of the writers commits, so the caller decides whether their changes
 * last.
 */
#include "bank/simplefin_accounts.hpp"

#include <algorithm>
#include <set>

#include "bank/simplefin_credentials.hpp"
#include "core/clock.hpp"
#include "core/json_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/imports/feed_lookups.hpp"
#include "shell/audit.hpp"

namespace quorvanta::bank {

namespace {

constexpr const char* CONNECTION_GONE = "That SimpleFIN connection no longer exists.";

std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

SimpleFinConnectionRow connection_of(const Row& row) {
    return {row.integer("id"), row.text("connection_key"), row.text("access_url_ciphertext"),
            row.text("institution_names"), row.text("status")};
}

// The mapping and the two dates may be null in the table and then stay empty optionals; an empty
// `ledger_account_id` means the account is not mapped.
SimpleFinAccountRow account_of(const Row& row) {
    SimpleFinAccountRow account;
    account.id = row.integer("id");
    account.connection_id = row.integer("connection_id");
    account.account_key = row.text("account_key");
    account.simplefin_account_id = row.text("simplefin_account_id");
    account.institution_id = row.text("institution_id");
    account.institution_name = row.text("institution_name");
    account.account_name = row.text("account_name");
    account.currency = row.text("currency");
    account.account_type = row.text("account_type");
    account.status = row.text("status");
    account.ledger_account_id = row["ledger_account_id"].opt_int();
    account.sync_mode = row.text("sync_mode");
    account.last_transaction_date = row["last_transaction_date"].opt_text();
    account.last_covered_date = row["last_covered_date"].opt_text();
    return account;
}

// The first non-empty cleaned value among the members named, looked up one path at a time.
std::string first_text(std::initializer_list<std::pair<const nlohmann::json*, const char*>> places,
                       std::size_t limit) {
    // The order of the list is the order of preference. A null object stands for a source the
    // reply lacked and is passed over, as is a value that is empty after cleaning.
    for (const auto& [object, key] : places) {
        if (object == nullptr) continue;
        std::string value = bounded_member(*object, key, limit);
        if (!value.empty()) return value;
    }
    return {};
}

bool has_word(const Regex& pattern, std::string_view text) { return pattern.contains(text); }

std::string joined_institutions(std::vector<std::string> names) {
    // Sorts without regard to case, then by the exact text. The second comparison brings identical
    // names together, which std::unique needs: "beta", "Alpha", "beta" becomes "Alpha, beta",
    // while "Alpha" and "alpha" both stay.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string fa = text::casefold(a), fb = text::casefold(b);
        return fa != fb ? fa < fb : a < b;
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return text::cut(joined, 500);
}

// An unset id becomes JSON null, so the audit row shows an unmapped account as such and not as id
// 0.
nlohmann::json optional_id(const std::optional<std::int64_t>& id) {
    return id ? nlohmann::json(*id) : nlohmann::json();
}

}  // namespace

std::optional<SimpleFinConnectionRow> find_simplefin_connection(Db& db, std::int64_t id) {
    const auto row =
        db.query_one("SELECT * FROM simplefin_connections WHERE id = :id", {{":id", id}});
    if (!row) return std::nullopt;
    return connection_of(*row);
}

std::optional<SimpleFinAccountRow> find_simplefin_account(Db& db, std::int64_t id) {
    const auto row = db.query_one("SELECT * FROM simplefin_accounts WHERE id = :id", {{":id", id}});
    if (!row) return std::nullopt;
    return account_of(*row);
}

std::vector<SimpleFinAccountRow> simplefin_accounts_of(Db& db, std::int64_t connection_id) {
    std::vector<SimpleFinAccountRow> accounts;
    for (const auto& row :
         db.query("SELECT * FROM simplefin_accounts WHERE connection_id = :id ORDER BY id",
                  {{":id", connection_id}})) {
        accounts.push_back(account_of(row));
    }
    return accounts;
}

std::map<std::string, nlohmann::json> provider_connections_by_id(const SimpleFinResponse& reply) {
    std::map<std::string, nlohmann::json> connections;
    for (const auto& connection : reply.connections) {
        const std::string id = bounded_member(connection, "conn_id", 500);
        // An entry without an id could not be looked up and is dropped; if two entries share an
        // id, the later one stands.
        if (!id.empty()) connections[id] = connection;
    }
    return connections;
}

ValidatedAccount validated_account(const nlohmann::json& account,
                                   const std::map<std::string, nlohmann::json>& connections,
                                   std::string_view connection_key) {
    ValidatedAccount out;
    out.simplefin_account_id = bounded_member(account, "id", 500);
    if (out.simplefin_account_id.empty()) {
        throw SimpleFinError("SimpleFIN returned an account without an identifier.");
    }
    out.provider_connection_id = bounded_member(account, "conn_id", 500);
    // The key is made from the connection key, the provider's `conn_id` and its account id
    // together. If the way it is built changed, stored accounts would no longer match, and the
    // next refresh would insert them again without their mappings.
    out.account_key = bank::account_key(
        connection_key, scoped_account_id(out.provider_connection_id, out.simplefin_account_id));

    const auto found = connections.find(out.provider_connection_id);
    const nlohmann::json* provider = found == connections.end() ? nullptr : &found->second;
    // The account's own `org` object is the second source for the institution, used where no
    // provider connection matches or its fields are empty. The pointer stays null when the account
    // has no such member.
    const auto org_member = account.is_object() ? account.find("org") : account.end();
    const nlohmann::json* org =
        account.is_object() && org_member != account.end() ? &*org_member : nullptr;
    out.institution_name = first_text({{provider, "org_name"}, {org, "name"}}, 160);
    if (out.institution_name.empty()) out.institution_name = "Financial institution";
    // Unlike the institution name, the id gets no default: with none of the four members present
    // it stays empty.
    out.institution_id = first_text(
        {{provider, "org_id"}, {provider, "org_url"}, {org, "domain"}, {org, "sfin-url"}}, 200);

    out.account_name = bounded_member(account, "name", 160);
    if (out.account_name.empty()) out.account_name = "Account";
    // Upper-cased so that "usd" and "USD" are stored alike; an account without a currency counts
    // as USD.
    out.currency = text::upper(bounded_member(account, "currency", 12));
    if (out.currency.empty()) out.currency = "USD";

    // The lookarounds demand whole words: "Rewards Card" matches, "Discard" and "Cardinal" do not.
    // The words are in lower case, so the text has to be casefolded before the test.
    static const Regex credit(R"((?<!\w)(?:credit|card|visa|mastercard|amex)(?!\w))");
    out.account_type =
        has_word(credit, text::casefold(out.institution_name + " " + out.account_name))
            ? "credit"
            : "depository";
    return out;
}

std::int64_t refresh_simplefin_accounts(Db& db, const SimpleFinConnectionRow& connection,
                                        const SimpleFinResponse& reply) {
    const auto connections = provider_connections_by_id(reply);
    std::vector<ValidatedAccount> accounts;
    // Validation has a loop of its own: joined with the upsert loop, a bad third account would
    // throw after two rows had been written.
    for (const auto& account : reply.accounts) {
        accounts.push_back(validated_account(account, connections, connection.connection_key));
    }
    const std::string now = now_timestamp();
    std::set<std::string> seen;
    std::vector<std::string> institutions;
    for (const auto& account : accounts) {
        seen.insert(account.account_key);
        institutions.push_back(account.institution_name);
        const Params values = {{":connection", connection.id},
                               {":key", account.account_key},
                               {":provider_id", account.simplefin_account_id},
                               {":institution_id", account.institution_id},
                               {":institution_name", account.institution_name},
                               {":name", account.account_name},
                               {":currency", account.currency},
                               {":type", account.account_type},
                               {":now", now}};
        // The conflict branch sets only what the provider reports. `ledger_account_id` and
        // `sync_mode` must stay out of it, or each refresh would undo the owner's mapping. An
        // account closed earlier goes back to `open` when it is returned again.
        db.execute(R"sql(
            INSERT INTO simplefin_accounts (
                connection_id, account_key, simplefin_account_id, institution_id,
                institution_name, account_name, currency, account_type)
            VALUES (:connection, :key, :provider_id, :institution_id, :institution_name, :name,
                    :currency, :type)
            ON CONFLICT (account_key) DO UPDATE SET
                institution_id = excluded.institution_id,
                institution_name = excluded.institution_name,
                account_name = excluded.account_name,
                currency = excluded.currency,
                account_type = excluded.account_type,
                status = 'open',
                updated_at = :now)sql",
                   values);
    }
    // A reply with errors may be partial, so a missing account proves nothing then. Without
    // errors, absence closes the account: with A and B stored and only A returned, B becomes
    // `closed`.
    if (reply.errors.empty()) {
        for (const auto& existing : simplefin_accounts_of(db, connection.id)) {
            if (seen.contains(existing.account_key)) continue;
            // Only a mapped account gets a message, since its ledger account stops being fed; an
            // unmapped one closes with an empty error.
            db.execute(
                R"sql(
                UPDATE simplefin_accounts SET status = 'closed', last_error = :error,
                    updated_at = :now
                WHERE id = :id)sql",
                {{":error",
                  existing.ledger_account_id ? "SimpleFIN no longer returned this account." : ""},
                 {":now", now},
                 {":id", existing.id}});
        }
    }
    // An error-free reply with no accounts closes the stored ones above but brings no names, so
    // the last known names are kept and not blanked.
    if (!accounts.empty()) {
        db.execute(
            R"sql(
            UPDATE simplefin_connections SET institution_names = :names, updated_at = :now
            WHERE id = :id)sql",
            {{":names", joined_institutions(institutions)}, {":now", now}, {":id", connection.id}});
    }
    // Counts entries of the reply, so an account listed twice counts twice although it fills one
    // row.
    return static_cast<std::int64_t>(accounts.size());
}

ConnectResult connect_simplefin_bridge(Db& db, const Config& config, std::string_view setup_token,
                                       const SimpleFinHooks& hooks) {
    const std::string access_url = claim_setup_token(config, setup_token, hooks);
    validated_bridge_url(access_url, config, /*access_url=*/true);

    const std::string fingerprint = access_url_fingerprint(access_url);
    // The fingerprint finds an earlier row for the same access URL without decrypting the stored
    // ones.
    const auto existing = db.query_one(
        "SELECT id, connection_key FROM simplefin_connections WHERE access_url_fingerprint = :f",
        {{":f", fingerprint}});
    // The key has to be settled before encryption, which takes it as an input. Reusing the stored
    // one also keeps the account keys the same, so reconnecting finds the known accounts with
    // their mappings.
    const std::string connection_key =
        existing ? existing->text("connection_key") : new_connection_key();
    const std::string ciphertext = encrypt_access_url(config.path("SIMPLEFIN_CREDENTIAL_KEY_PATH"),
                                                      connection_key, access_url);
    const std::string now = now_timestamp();
    if (existing) {
        // Resets an earlier `error` or `disconnected` state here, because a discovery without a
        // warning writes no status of its own.
        db.execute(R"sql(
            UPDATE simplefin_connections
            SET access_url_ciphertext = :ciphertext, status = 'active', last_error = '',
                updated_at = :now
            WHERE id = :id)sql",
                   {{":ciphertext", ciphertext}, {":now", now}, {":id", existing->integer("id")}});
    } else {
        db.execute(
            R"sql(
            INSERT INTO simplefin_connections (
                connection_key, access_url_fingerprint, access_url_ciphertext, status, last_error)
            VALUES (:key, :fingerprint, :ciphertext, 'active', ''))sql",
            {{":key", connection_key}, {":fingerprint", fingerprint}, {":ciphertext", ciphertext}});
    }
    ConnectResult result;
    // The row id is read before the refresh, whose own inserts would move the last inserted id on
    // to an account row.
    result.id = existing ? existing->integer("id") : db.last_insert_rowid();
    // Reads back the row just written or updated, so the optional is known to hold one.
    const SimpleFinConnectionRow connection = *find_simplefin_connection(db, result.id);

    std::string status = "active";
    // A SimpleFIN setup token can be claimed only once, so the stored URL must survive a failed
    // discovery: the same token could not fetch it again. The handlers therefore turn provider
    // errors into a warning; other exceptions still reach the caller.
    try {
        const SimpleFinResponse reply =
            simplefin_client(config, access_url, hooks)->accounts(std::nullopt, std::nullopt, true);
        // The accounts are refreshed even when the reply carries errors, in which case the refresh
        // closes none. The messages then become one warning, such as "first; second".
        result.accounts = refresh_simplefin_accounts(db, connection, reply);
        if (!reply.errors.empty()) {
            std::string joined;
            for (const auto& message : reply.errors)
                joined += (joined.empty() ? "" : "; ") + message;
            result.warning = bounded_string(joined, 500);
            status = "error";
        }
    } catch (const SimpleFinApiError& error) {
        // This handler stands ahead of the general one because `disconnected()` picks the status.
        // The account count is still 0 if the request failed, as it is assigned only once the
        // refresh has returned.
        result.warning = text::cut(error.what(), 300);
        status = error.disconnected() ? "disconnected" : "error";
    } catch (const SimpleFinError& error) {
        result.warning = text::cut(error.what(), 300);
        status = "error";
    }
    // One update serves both handlers and the reply with errors. Without a warning the row keeps
    // the `active` status it was stored with.
    if (!result.warning.empty()) {
        db.execute(
            R"sql(
            UPDATE simplefin_connections SET status = :status, last_error = :error,
                updated_at = :now
            WHERE id = :id)sql",
            {{":status", status}, {":error", result.warning}, {":now", now}, {":id", result.id}});
    }
    record_audit(db, "simplefin_connection", result.id, "connected", std::nullopt,
                 nlohmann::json{{"accounts", result.accounts},
                                {"status", result.warning.empty() ? "active" : "error"}},
                 "The access URL was encrypted with a machine-local SimpleFIN key.");
    return result;
}

RemoveResult remove_simplefin_connection(Db& db, std::int64_t connection_id) {
    const auto connection = find_simplefin_connection(db, connection_id);
    if (!connection) throw SimpleFinError(CONNECTION_GONE);
    RemoveResult result;
    result.id = connection_id;
    // Counted before the delete, while the account rows are still there; the result and the audit
    // row both need the number.
    result.accounts = db.scalar("SELECT COUNT(*) FROM simplefin_accounts WHERE connection_id = :id",
                                {{":id", connection_id}})
                          .as_int();
    result.label = connection->institution_names.empty() ? std::string("SimpleFIN Bridge")
                                                         : connection->institution_names;
    record_audit(db, "simplefin_connection", connection_id, "removed",
                 nlohmann::json{{"institutions", connection->institution_names},
                                {"status", connection->status},
                                {"accounts", result.accounts}},
                 std::nullopt,
                 "Removed the encrypted local access URL and account mappings; previously "
                 "imported ledger transactions were preserved.");
    // Names only the connection row, so the removal of its accounts rests on the schema cascading
    // the delete.
    db.execute("DELETE FROM simplefin_connections WHERE id = :id", {{":id", connection_id}});
    return result;
}

std::pair<std::string, std::string> suggested_ledger_account_kind(
    const SimpleFinAccountRow& account) {
    static const Regex mortgage(R"((?<!\w)(?:mortgage|home\s+loan)(?!\w))");
    static const Regex loan(R"((?<!\w)(?:loan|line\s+of\s+credit|heloc)(?!\w))");
    static const Regex k401(R"((?<!\w)(?:401k|401\s+k|401\(k\)|401\s+\(k\))(?!\w))");
    static const Regex ira(R"((?<!\w)ira(?!\w))");
    static const Regex roth(R"((?<!\w)roth(?!\w))");
    static const Regex savings(R"((?<!\w)(?:savings|money\s+market|hysa)(?!\w))");
    static const Regex checking(R"((?<!\w)(?:checking|cash\s+management)(?!\w))");
    static const Regex brokerage(R"((?<!\w)(?:brokerage|investment|securities)(?!\w))");
    static const Regex brokers(R"((?<!\w)(?:fidelity|merrill|vanguard|schwab)(?!\w))");
    const std::string institution = text::casefold(account.institution_name);
    const std::string name = text::casefold(account.account_name);
    const std::string label = institution + " " + name;
    // The first match wins, so the order matters. "Home Loan" fits both patterns and has to reach
    // mortgage first. Loan in turn precedes the credit type: "Home Equity Line of Credit" contains
    // the word credit and so arrives typed `credit`, yet becomes a loan.
    if (has_word(mortgage, label)) return {"mortgage", "liability"};
    if (has_word(loan, label)) return {"loan", "liability"};
    // "Roth" only picks the variant once a plan type has matched: "Roth 401(k)" gives `roth_401k`
    // and "Roth IRA" gives `roth_ira`, while "Roth" alone matches neither test and falls through.
    if (has_word(k401, label)) {
        return {has_word(roth, label) ? "roth_401k" : "traditional_401k", "asset"};
    }
    if (has_word(ira, label))
        return {has_word(roth, label) ? "roth_ira" : "traditional_ira", "asset"};
    if (account.account_type == "credit") return {"credit_card", "liability"};
    // From here the account name is tested without the institution, so a checking account at a
    // bank with "Savings" in its name does not become a savings account.
    if (has_word(savings, name)) return {"savings", "asset"};
    if (has_word(checking, name)) return {"checking", "asset"};
    // Broker names are looked for in the institution alone, and after the two tests above, so a
    // "Cash Management" account at a broker stays `checking`.
    if (has_word(brokerage, name) || has_word(brokers, institution)) return {"brokerage", "asset"};
    return {"checking", "asset"};
}

MappingResult map_simplefin_account(Db& db, std::int64_t account_row_id, std::string_view choice,
                                    std::string_view sync_mode) {
    const auto account = find_simplefin_account(db, account_row_id);
    if (!account) throw SimpleFinError("That SimpleFIN account no longer exists.");
    // The mode is checked before the choice, so an unknown mode is refused even when the account
    // is only being unmapped.
    std::string mode = text::casefold(text::trim(sync_mode));
    if (mode != "import" && mode != "compare") {
        throw SimpleFinError("Choose import or comparison-only mode.");
    }
    const std::string chosen = text::trim(choice);
    std::optional<std::int64_t> ledger_account_id;
    if (chosen.empty()) {
        // An unmapped account has nothing to compare with, so its mode goes back to import
        // whatever was asked for.
        mode = "import";
    } else if (chosen == "new") {
        // Comes before the name lookup, so "new" is refused in compare mode even if an active
        // account with the label exists; that account has to be chosen by its number.
        if (mode == "compare") {
            throw SimpleFinError("Comparison-only mode requires an existing Quorvanta account.");
        }
        const std::string label =
            bounded_string(account->institution_name + " " + account->account_name, 120);
        // Choosing "new" again for the same label lands on the same ledger account. Whether
        // another provider account already holds it is settled by the check further down.
        if (const auto reused = ledger::active_account_named(db, label)) {
            ledger_account_id = reused->id;
        } else {
            const auto [kind, side] = suggested_ledger_account_kind(*account);
            ledger::AccountInput input;
            input.name = label;
            input.kind = kind;
            input.institution = account->institution_name;
            input.balance_side = side;
            input.include_in_position = true;
            // Lists the retirement kinds that the suggestion can return; a further one added there
            // has to be added here as well.
            input.include_in_retirement = kind == "roth_ira" || kind == "traditional_ira" ||
                                          kind == "roth_401k" || kind == "traditional_401k";
            input.reconciliation_enabled = false;
            try {
                ledger_account_id = ledger::save_account(db, std::nullopt, input);
            } catch (const ValidationError& refused) {
                // The message text is what tells a name clash from other refusals, so it must
                // match the ledger's wording to the letter. No active account had the label, which
                // is why a clash here points to an archived one.
                if (std::string_view(refused.what()) != "Another account already has that name.") {
                    throw SimpleFinError(refused.what());
                }
                // Names are unique ignoring case, archived accounts included.
                throw SimpleFinError("An archived Quorvanta account is already named \"" + label +
                                     "\". Restore or rename it, then map this SimpleFIN account "
                                     "again.");
            }
        }
    } else {
        // At most 18 digits keep std::stoll in range: 999999999999999999 is below the 64-bit limit
        // of about 9.22e18. The full match also refuses "7a", which std::stoll alone would read as
        // 7. A sign is accepted, so "+7" means account 7.
        static const Regex whole_number(R"([+-]?[0-9]{1,18})");
        if (!whole_number.fullmatch(chosen))
            throw SimpleFinError("Choose a valid Quorvanta account.");
        const auto ledger_account = ledger::feed_account(db, std::stoll(chosen));
        // An unknown number and an inactive account get the same answer.
        if (!ledger_account || !ledger_account->active) {
            throw SimpleFinError("That Quorvanta account is unavailable.");
        }
        ledger_account_id = ledger_account->id;
    }
    if (ledger_account_id) {
        // Covers chosen, reused and new ledger accounts alike and must run before the update.
        // Leaving out the row's own id lets an account be saved again with the ledger account it
        // already has, for example to change only its mode.
        const auto other = db.scalar(R"sql(
            SELECT id FROM simplefin_accounts WHERE ledger_account_id = :ledger AND id <> :id)sql",
                                     {{":ledger", *ledger_account_id}, {":id", account_row_id}});
        if (!other.is_null()) {
            throw SimpleFinError(
                "That Quorvanta account is already mapped to another automatic bank connection.");
        }
    }
    // An empty optional is stored as NULL, the unmapped state. The old error is cleared, as it
    // belonged to the earlier mapping.
    db.execute(R"sql(
        UPDATE simplefin_accounts
        SET ledger_account_id = :ledger, sync_mode = :mode, last_error = '', updated_at = :now
        WHERE id = :id)sql",
               {{":ledger", ledger_account_id},
                {":mode", mode},
                {":now", now_timestamp()},
                {":id", account_row_id}});
    // `account` was read before the update, so it still holds the earlier mapping and mode for the
    // "before" side of the audit row.
    MappingResult result{account->ledger_account_id, ledger_account_id, account->sync_mode, mode};
    record_audit(db, "simplefin_account_mapping", account_row_id, "updated",
                 nlohmann::json{{"ledger_account_id", optional_id(result.before)},
                                {"sync_mode", result.before_mode}},
                 nlohmann::json{{"ledger_account_id", optional_id(result.after)},
                                {"sync_mode", result.mode}});
    return result;
}

}  // namespace quorvanta::bank
