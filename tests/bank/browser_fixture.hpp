#pragma once
/// A profile for supervised browser sync: connections and runs seeded the way the server and
/// the worker leave them, the download folder, and a fake worker program installed under an
/// installation root of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

namespace quorvanta {

class BrowserFixture {
public:
    explicit BrowserFixture(const nlohmann::json& overrides = nlohmann::json::object());

    Db& db() { return *db_; }
    TestProfile& profile() { return *profile_; }
    const Config& config() { return profile_->app().config(); }
    std::filesystem::path downloads() const;
    /// The installation root the worker is started in.
    const std::filesystem::path& root() const { return root_.path(); }
    /// What the fake worker recorded (arguments, environment, folder, session, streams).
    std::filesystem::path record() const { return root_.path() / "record"; }

    /// A saved path of `n` export clicks that pass every check.
    static std::string export_path(int n = 1);
    /// A connection with the given saved path and last import (UTC database time), committed.
    std::int64_t connection(const std::string& institution = "ally",
                            const std::string& macro_json = "[]",
                            const std::optional<std::string>& last_sync_at = std::nullopt,
                            const std::string& label = "Everyday Checking");
    /// A run as the worker leaves it, committed.
    std::int64_t run(std::int64_t connection_id, const std::string& status,
                     const std::optional<std::string>& heartbeat_at = std::nullopt,
                     std::optional<std::int64_t> worker_pid = std::nullopt,
                     const std::string& started_at = "2001-02-03 04:00:00");
    /// A column of a row, read afresh.
    std::string run_text(std::int64_t run_id, const std::string& column);
    std::string connection_text(std::int64_t connection_id, const std::string& column);

    /// Installs the fake worker: it records what it was given and reports a download of
    /// "export.csv" through the database, unless `script_tail` replaces that report.
    void install_fake_worker(const std::string& script_tail = "");
    /// Waits (up to ten seconds) until the fake worker has written `name` into its record.
    std::string wait_for_record(const std::string& name);

private:
    TempDir root_;
    std::unique_ptr<TestProfile> profile_;
    std::unique_ptr<Db> db_;
};

}  // namespace quorvanta
