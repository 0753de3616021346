/*
 * Stands in for a SimpleFIN bridge so that tests can run a bank sync against a profile of their
 * own. The constructor pins the clock, builds the profile from the bridge's settings and installs
 * a handler that answers account requests out of `held_`. A test then calls `connect()`, whose
 * stored id `sync()` uses, and may `map()` provider accounts to ledger accounts before syncing.
 * `hold()` and `break_transaction_request()` change what the handler answers next, and `mutex_`
 * guards the state they share with it.
 */
#include "sync_fixture.hpp"

#include <chrono>

#include "bank/simplefin_accounts.hpp"
#include "core/clock.hpp"
#include "core/dates.hpp"
#include "ledger/accounts/accounting.hpp"

namespace quorvanta {

namespace {

// Day count turned into seconds, plus half a day: 2024-06-15 gives 1718409600 + 43200 =
// 1718452800. `date` must parse, since the result is dereferenced directly.
std::int64_t noon_of(const std::string& date) {
    const auto day = *dates::parse(date);
    return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + 43200;
}

// Rounds down to the UTC day, so any second of a day gives that day's date.
std::string day_of(const std::string& seconds) {
    const std::chrono::sys_seconds at{std::chrono::seconds(std::stoll(seconds))};
    return dates::format(std::chrono::floor<std::chrono::days>(at));
}

}  // namespace

SyncFixture::SyncFixture(const nlohmann::json& overrides) {
    clock::pin(clock::parse_iso("2024-06-15T12:00:00+00:00"));
    nlohmann::json values = bridge_.overrides();
    // Written after the bridge's own settings, so a test's value wins where both have the key.
    for (const auto& [key, value] : overrides.items()) values[key] = value;
    profile_ = std::make_unique<TestProfile>(values);
    db_ = profile_->db();
    held_ = {
        {"connections", {{{"conn_id", "c1"}, {"org_name", "Ally Bank"}, {"org_id", "ally.com"}}}},
        {"accounts", nlohmann::json::array({checking()})},
        {"errors", nlohmann::json::array()}};
    bridge_.answer_claim();
    bridge_.server().on(
        "GET", "/simplefin/accounts",
        [this](const httplib::Request& request, httplib::Response& res) {
            nlohmann::json reply;
            {
                std::lock_guard lock(mutex_);
                // The current request is not in `windows_` yet, hence the + 1: with `break_at_` 1
                // the first one breaks while the list is empty. The initial 0 matches no request.
                if (request.has_param("start-date") &&
                    static_cast<int>(windows_.size()) + 1 == break_at_) {
                    // Recorded as well, so the count moves on and the next transaction request is
                    // answered normally.
                    windows_.emplace_back("broken", "broken");
                    // Promises 4096 bytes, writes 14 and gives up, which leaves the client with an
                    // unfinished body.
                    res.set_content_provider(4096, "application/json",
                                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                                 sink.write("{\"accounts\": [", 14);
                                                 return false;
                                             });
                    return;
                }
                // A copy, so filtering never touches what is held, and the reply can be sent after
                // the lock is released.
                reply = held_;
                const bool balances = request.has_param("balances-only");
                std::int64_t from = 0, until = 0;
                if (request.has_param("start-date")) {
                    from = std::stoll(request.get_param_value("start-date"));
                    until = std::stoll(request.get_param_value("end-date"));
                    windows_.emplace_back(day_of(request.get_param_value("start-date")),
                                          day_of(request.get_param_value("end-date")));
                }
                for (auto& account : reply["accounts"]) {
                    // An account without a transaction array goes out as it was held, so tests can
                    // send malformed accounts.
                    if (!account.contains("transactions") || !account["transactions"].is_array()) {
                        continue;
                    }
                    nlohmann::json kept = nlohmann::json::array();
                    for (const auto& t : account["transactions"]) {
                        const bool dated = t.contains("posted") && t["posted"].is_number_integer();
                        const auto posted = dated ? t["posted"].get<std::int64_t>() : from;
                        // The window is half-open: a transaction posted exactly at `until` is left
                        // out, so adjoining windows do not both return it. Transactions without an
                        // integer `posted` pass through whatever the window.
                        if (!balances && (!dated || (posted >= from && posted < until))) {
                            kept.push_back(t);
                        }
                    }
                    account["transactions"] = kept;
                }
            }
            res.set_content(reply.dump(), "application/json");
        });
}

// Lifts the pin so that the fixed time does not outlast the fixture.
SyncFixture::~SyncFixture() { clock::pin(std::nullopt); }

nlohmann::json SyncFixture::tx(const std::string& id, const std::string& date,
                               const nlohmann::json& amount, const std::string& description) {
    return {
        {"id", id}, {"posted", noon_of(date)}, {"amount", amount}, {"description", description}};
}

nlohmann::json SyncFixture::checking(nlohmann::json transactions, const std::string& id,
                                     const std::string& name) {
    return {{"id", id},
            {"conn_id", "c1"},
            {"name", name},
            {"currency", "USD"},
            {"transactions", std::move(transactions)}};
}

// The connections stay as the constructor set them; the new content applies from the next request.
void SyncFixture::hold(nlohmann::json accounts, nlohmann::json errors) {
    std::lock_guard lock(mutex_);
    held_["accounts"] = std::move(accounts);
    held_["errors"] = std::move(errors);
}

// Counts from the fixture's creation, not from this call: after two transaction requests, 3 breaks
// the next one.
void SyncFixture::break_transaction_request(int n) {
    std::lock_guard lock(mutex_);
    break_at_ = n;
}

std::vector<std::pair<std::string, std::string>> SyncFixture::windows() {
    std::lock_guard lock(mutex_);
    return windows_;
}

std::int64_t SyncFixture::connect() {
    const auto result = bank::connect_simplefin_bridge(db(), config(), FakeBridge::setup_token());
    db().commit();
    connection_id_ = result.id;
    return result.id;
}

std::int64_t SyncFixture::ledger_account(const std::string& name, const std::string& kind) {
    ledger::AccountInput input;
    input.name = name;
    input.kind = kind;
    // Derived from the kind, so tests need not state which side the balance is on.
    input.balance_side = std::string(ledger::default_balance_side(kind));
    const std::int64_t id = ledger::save_account(db(), std::nullopt, input);
    db().commit();
    return id;
}

std::int64_t SyncFixture::provider_row(const std::string& provider_id) {
    return db()
        .scalar("SELECT id FROM simplefin_accounts WHERE simplefin_account_id = :id",
                {{":id", provider_id}})
        .as_int();
}

// The provider account must already have a row, because its id is looked up first.
void SyncFixture::map(const std::string& provider_id, std::int64_t ledger_id,
                      const std::string& mode) {
    bank::map_simplefin_account(db(), provider_row(provider_id), std::to_string(ledger_id), mode);
    db().commit();
}

bank::SimpleFinSyncResult SyncFixture::sync(const std::string& trigger) {
    return bank::sync_simplefin_connection(db(), config(), connection_id_, trigger);
}

std::int64_t SyncFixture::count(const std::string& sql) { return db().scalar(sql).as_int(); }

}  // namespace quorvanta
