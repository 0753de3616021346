#pragma once
/// A profile connected to the fake bridge, whose accounts answer like the real service: only
/// the transactions posted inside the asked window, none for a balances-only request. The clock
/// is pinned to 2024-06-15 12:00 UTC.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bank/simplefin_sync.hpp"
#include "core/db.hpp"
#include "fake_bridge.hpp"
#include "support/test_profile.hpp"

namespace quorvanta {

class SyncFixture {
public:
    static constexpr const char* TODAY = "2024-06-15";

    /// `overrides` are added to the bridge's.
    explicit SyncFixture(const nlohmann::json& overrides = nlohmann::json::object());
    ~SyncFixture();

    FakeBridge& bridge() { return bridge_; }
    TestProfile& profile() { return *profile_; }
    Db& db() { return *db_; }
    const Config& config() { return profile_->app().config(); }

    /// A provider transaction posted at noon UTC of `date`.
    static nlohmann::json tx(const std::string& id, const std::string& date,
                             const nlohmann::json& amount, const std::string& description);
    /// Replaces what the bridge holds: `accounts` (each with its full `transactions`), provider
    /// `connections` and `errors`.
    void hold(nlohmann::json accounts, nlohmann::json errors = nlohmann::json::array());
    /// The `n`-th transaction request (from 1) breaks off in the middle of its reply.
    void break_transaction_request(int n);
    /// The (start-date, end-date) pairs of the transaction requests so far, as days.
    std::vector<std::pair<std::string, std::string>> windows();

    /// Claims, discovers and commits; the connection id.
    std::int64_t connect();
    /// A ledger account; its id.
    std::int64_t ledger_account(const std::string& name, const std::string& kind = "checking");
    /// The provider account row of a provider account id.
    std::int64_t provider_row(const std::string& provider_id);
    void map(const std::string& provider_id, std::int64_t ledger_id,
             const std::string& mode = "import");
    bank::SimpleFinSyncResult sync(const std::string& trigger = "manual");
    std::int64_t connection_id() const { return connection_id_; }

    std::int64_t count(const std::string& sql);

    /// The default checking account of the bridge, with `transactions`.
    static nlohmann::json checking(nlohmann::json transactions = nlohmann::json::array(),
                                   const std::string& id = "acct-chk",
                                   const std::string& name = "Everyday Checking");

private:
    FakeBridge bridge_;
    std::unique_ptr<TestProfile> profile_;
    std::unique_ptr<Db> db_;
    std::mutex mutex_;
    nlohmann::json held_;
    std::vector<std::pair<std::string, std::string>> windows_;
    std::int64_t connection_id_ = 0;
    int break_at_ = 0;
};

}  // namespace quorvanta
