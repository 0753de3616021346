#pragma once
/// A throwaway profile: a fresh data folder, the application built on it as the server would
/// build it (with TESTING on, so no background thread starts), and in-process clients.

#include <memory>
#include <nlohmann/json.hpp>

#include "shell/config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "web/app.hpp"

namespace quorvanta {

class TestProfile {
public:
    /// `overrides` are added to the test defaults; `env` to FINANCE_DATA_DIR.
    explicit TestProfile(nlohmann::json overrides = nlohmann::json::object(), Environment env = {});

    web::App& app() { return *app_; }
    const std::filesystem::path& data_dir() const { return dir_.path(); }
    TestClient client() { return TestClient(*app_); }
    /// A connection of its own, for seeding and checking.
    std::unique_ptr<Db> db();

private:
    TempDir dir_;
    std::unique_ptr<web::App> app_;
};

}  // namespace quorvanta
