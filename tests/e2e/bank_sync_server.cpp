// The server the bank-sync browser test drives: the real application and HTTP server, built with
// the overrides a test may give (never the environment), so that its bridge calls reach a fake
// SimpleFIN Bridge on loopback with a certificate authority made for this run.
//
//   bank_sync_server DATA_FOLDER PORT
//
// The bridge claims the Setup Token for https://bridge.simplefin.test/simplefin/claim/T0KEN and
// holds one checking account with two posted transactions from the last days. The supervised
// worker is a fake worker program under an installation root of its own, started the way the
// real one is: it waits a moment (so the page shows the run going on), leaves a bank CSV in the
// download folder and reports the download through the database, as the worker contract says.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_factory.hpp"
#include "app/server_entry.hpp"
#include "bank/fake_bridge.hpp"
#include "core/clock.hpp"

namespace {

using nlohmann::json;

std::int64_t days_ago(int days) {
    const auto now = std::chrono::floor<std::chrono::days>(quorvanta::clock::now());
    return std::chrono::duration_cast<std::chrono::seconds>(
               (now - std::chrono::days(days)).time_since_epoch())
               .count() +
           43200;
}

json held_accounts() {
    return {{"connections",
             {{{"conn_id", "c1"}, {"org_name", "Harbor Credit Union"}, {"org_id", "harbor.test"}}}},
            {"accounts",
             {{{"id", "acct-chk"},
               {"conn_id", "c1"},
               {"name", "Everyday Checking"},
               {"currency", "USD"},
               {"transactions",
                {{{"id", "t1"},
                  {"posted", days_ago(3)},
                  {"amount", "-23.40"},
                  {"description", "LIGHTHOUSE GROCERS"}},
                 {{"id", "t2"},
                  {"posted", days_ago(2)},
                  {"amount", "1200.00"},
                  {"description", "PAYROLL NORTHWIND"}}}}}}},
            {"errors", json::array()}};
}

constexpr const char* FAKE_WORKER = R"sh(#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    --database) database="$2"; shift ;;
    --run-id) run="$2"; shift ;;
    --download-dir) downloads="$2"; shift ;;
  esac
  shift
done
sleep 2
file="$downloads/activity-$run.csv"
printf 'Date,Description,Amount\n%s,HARBOR BAKERY,-8.75\n' "$(date +%Y-%m-%d)" > "$file"
sqlite3 -cmd '.timeout 5000' "$database" "UPDATE bank_sync_runs SET status = 'downloaded',
  heartbeat_at = datetime('now'), downloaded_path = '$file', original_filename = 'activity.csv',
  action_count = 2 WHERE id = $run"
)sh";

// Installs the fake worker under `root` as the installation's worker program.
void install_fake_worker(const std::filesystem::path& root) {
    const auto program = root / "quorvanta_app" / "bank_sync_worker";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << FAKE_WORKER;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvanta;
    if (argc != 3) {
        std::cerr << "usage: bank_sync_server DATA_FOLDER PORT\n";
        return 2;
    }
    const std::filesystem::path data = argv[1];
    FakeBridge bridge;
    bridge.answer_claim();
    bridge.answer_accounts(held_accounts());

    install_fake_worker(data / "installation");

    json overrides = bridge.overrides();
    overrides["INSTALLATION_ROOT"] = (data / "installation").string();
    overrides["TESTING"] = true;
    overrides["DATABASE"] = (data / "finance.db").string();
    const Environment env = {{"FINANCE_DATA_DIR", data.string()},
                             {"FINANCE_HOST", "127.0.0.1"},
                             {"FINANCE_PORT", argv[2]},
                             {"FINANCE_AUTO_UPDATE", "0"}};
    try {
        auto application = app::create_app(overrides, env, app::default_project_root());
        app::run(*application, env);
    } catch (const std::exception& e) {
        std::cerr << "bank_sync_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
