#pragma once
/// Bridge connections and their provider accounts: connecting a claimed credential, refreshing
/// the accounts from a reply, removing a connection, and mapping a provider account to one
/// ledger account in import or comparison-only mode.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bank/simplefin_client.hpp"
#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::bank {

/// A `simplefin_connections` row.
struct SimpleFinConnectionRow {
    std::int64_t id = 0;
    std::string connection_key;
    std::string access_url_ciphertext;
    std::string institution_names;
    std::string status;
};

/// A `simplefin_accounts` row.
struct SimpleFinAccountRow {
    std::int64_t id = 0;
    std::int64_t connection_id = 0;
    std::string account_key;
    std::string simplefin_account_id;
    std::string institution_id;
    std::string institution_name;
    std::string account_name;
    std::string currency;
    std::string account_type;
    std::string status;
    std::optional<std::int64_t> ledger_account_id;
    std::string sync_mode;
    std::optional<std::string> last_transaction_date;
    std::optional<std::string> last_covered_date;
};

std::optional<SimpleFinConnectionRow> find_simplefin_connection(Db& db, std::int64_t id);
std::optional<SimpleFinAccountRow> find_simplefin_account(Db& db, std::int64_t id);
/// The connection's provider accounts in id order.
std::vector<SimpleFinAccountRow> simplefin_accounts_of(Db& db, std::int64_t connection_id);

/// One account of a reply, checked and cleaned.
struct ValidatedAccount {
    std::string simplefin_account_id;
    std::string provider_connection_id;
    std::string account_key;
    std::string institution_name;
    std::string institution_id;
    std::string account_name;
    std::string currency;
    std::string account_type;  ///< `credit` or `depository`
};

/// The reply's provider connections by cleaned `conn_id`.
std::map<std::string, nlohmann::json> provider_connections_by_id(const SimpleFinResponse& reply);

/// Checks one account object of a reply. Throws SimpleFinError "SimpleFIN returned an account
/// without an identifier."
ValidatedAccount validated_account(const nlohmann::json& account,
                                   const std::map<std::string, nlohmann::json>& connections,
                                   std::string_view connection_key);

/*
** Upserts the reply's accounts under the connection (mapping and mode untouched), closes the
** ones an error-free reply no longer holds, and stores the institution names. Returns the
** number of accounts in the reply. Writes `simplefin_accounts` and `simplefin_connections`;
** never commits. An invalid account fails the whole refresh before anything is written.
*/
std::int64_t refresh_simplefin_accounts(Db& db, const SimpleFinConnectionRow& connection,
                                        const SimpleFinResponse& reply);

struct ConnectResult {
    std::int64_t id = 0;
    std::int64_t accounts = 0;
    std::string warning;  ///< empty when discovery went well
};

/*
** Claims the Setup Token, stores the access URL encrypted (reusing the connection key of a
** credential already stored), and discovers the accounts. A failed claim stores nothing; a
** failed discovery keeps the connection with its warning. Writes the SimpleFIN tables and the
** `connected` audit row; never commits. Throws SimpleFinError.
*/
ConnectResult connect_simplefin_bridge(Db& db, const Config& config, std::string_view setup_token,
                                       const SimpleFinHooks& hooks = {});

struct RemoveResult {
    std::int64_t id = 0;
    std::string label;
    std::int64_t accounts = 0;
};

/// Deletes a connection with its accounts and links; ledger rows and runs stay. Never commits.
/// Throws SimpleFinError "That SimpleFIN connection no longer exists."
RemoveResult remove_simplefin_connection(Db& db, std::int64_t connection_id);

struct MappingResult {
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
    std::string before_mode;
    std::string mode;
};

/// The ledger kind and balance side a new account for a provider account gets.
std::pair<std::string, std::string> suggested_ledger_account_kind(
    const SimpleFinAccountRow& account);

/*
** Maps a provider account: an empty choice unmaps it, "new" makes (or reuses by name) a ledger
** account for it, a number names an active ledger account. Writes `simplefin_accounts`,
** possibly `accounts`, and the `updated` audit row; never commits. Throws SimpleFinError with
** the owner's sentence.
*/
MappingResult map_simplefin_account(Db& db, std::int64_t account_row_id, std::string_view choice,
                                    std::string_view sync_mode = "import");

}  // namespace quorvanta::bank
