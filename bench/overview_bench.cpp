// Latency of the overview over a large ledger, through the real server process, and where its
// time goes.
//
// Fills a fresh profile with generated transactions (100,000 by default, dated 2020 to 2024),
// times the overview's parts in process over that file (the annual report, the financial history,
// the setup-readiness cards with the database checks, the health cards and the newest rows), then
// starts the built `app` on it and times GET / for the current year, for a year full of rows, and
// the getting-started page. Reports the median and the slowest of each.
//
// Usage: overview_bench [--rows N] [--repeat N] [--app PATH]
// (default app: the one built beside this benchmark, build/<preset>/app)

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app_factory.hpp"
#include "bench_options.hpp"
#include "core/clock.hpp"
#include "core/db.hpp"
#include "insights/financial_history.hpp"
#include "insights/overview_health.hpp"
#include "insights/reports.hpp"
#include "insights/setup_readiness.hpp"
#include "ledger/transactions/transaction_list.hpp"
#include "served_ledger.hpp"
#include "timing.hpp"

namespace {

using namespace quorvanta;
using namespace quorvanta::bench;

struct Options {
    int rows = 100000;
    int repeat = 25;
    std::filesystem::path app;
};

Options parse_options(int argc, char** argv) {
    const BenchOptions given(argc, argv);
    Options options;
    options.rows = given.number("--rows", options.rows);
    options.repeat = given.number("--repeat", options.repeat);
    options.app = given.app();
    return options;
}

void print(const char* label, const Timing& t) {
    std::printf("%-44s %10.2f %10.2f\n", label, t.median_ms, t.max_ms);
}

// The overview's parts over the filled file, on one connection kept open as a server thread
// keeps its own.
void run_parts(web::App& app, const std::filesystem::path& database, int repeat) {
    auto db = Db::open(database);
    const Config& config = app.config();
    std::printf("\n%-44s %10s %10s\n", "in process (one kept connection)", "median ms", "max ms");
    print("annual report, 2023", time_it(repeat, [&] { insights::annual_report(*db, 2023); }));
    const int this_year = std::stoi(clock::local_date(clock::now()).substr(0, 4));
    print("annual report, current year",
          time_it(repeat, [&] { insights::annual_report(*db, this_year); }));
    print("financial history, 2023",
          time_it(repeat, [&] { insights::financial_history(*db, 2023); }));
    print("database checks (quick + foreign keys)",
          time_it(repeat, [&] { insights::database_checks_pass(*db); }));
    print("setup readiness (checks included)",
          time_it(repeat, [&] { insights::setup_readiness(*db, config); }));
    print("health cards (banks, receipts, backup)", time_it(repeat, [&] {
              insights::overview_health(*db, true, true, config.path("BACKUP_STATUS_PATH"),
                                        config.path("BACKUP_LOG_PATH"));
          }));
    print("newest 8 transactions", time_it(repeat, [&] { ledger::list_transactions(*db, {}, 8); }));
}

void run_server(const std::filesystem::path& data, const Options& options) {
    const int port = free_port();
    ServerProcess server(options.app, data, port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    wait_until_serving(client, server.pid());
    std::printf("\n%-44s %10s %10s\n", "through the server (GET, kept connection)", "median ms",
                "max ms");
    const std::pair<const char*, const char*> cases[] = {
        {"/ (current year, no rows in it)", "/"},
        {"/?year=2023 (a year of rows)", "/?year=2023"},
        {"/getting-started", "/getting-started"},
    };
    for (const auto& [label, target] : cases) {
        int status = 0;
        const Timing t = time_it(options.repeat, [&] {
            const auto res = client.Get(target);
            if (!res) throw std::runtime_error(std::string("request failed: ") + target);
            status = res->status;
        });
        print(label, t);
        if (status != 200) std::printf("  (answered %d)\n", status);
    }
    // The first visit after a change: every answer the server keeps is computed afresh.
    auto db = Db::open(data / "finance.db");
    int touched = 0;
    const auto change_something = [&] {
        db->execute(
            "INSERT INTO app_settings (key, value_text, updated_at) VALUES ('bench_touch', :n, '')"
            " ON CONFLICT(key) DO UPDATE SET value_text = excluded.value_text",
            {{":n", std::to_string(++touched)}});
        db->commit();
    };
    const auto visit_year = [&] {
        if (!client.Get("/?year=2023")) throw std::runtime_error("request failed: /?year=2023");
    };
    print("/?year=2023, first visit after a change",
          time_it(options.repeat, visit_year, change_something));
    std::printf("(%d timed requests per case after 2 warm-ups, one at a time)\n", options.repeat);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!std::filesystem::exists(options.app)) {
        std::fprintf(stderr, "overview_bench: no app at %s (build it, or pass --app)\n",
                     options.app.c_str());
        return 2;
    }
    const auto folder = std::filesystem::temp_directory_path() /
                        ("quorvanta-overview-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int status = 0;
    try {
        {
            // The profile is created exactly as a start would create it, then filled.
            Environment env = {{"FINANCE_DATA_DIR", folder.string()}};
            auto app = app::create_app(
                nlohmann::json{{"TESTING", true}, {"DATABASE", (folder / "finance.db").string()}},
                env, app::default_project_root());
            {
                auto db = Db::open(folder / "finance.db");
                fill_ledger(*db, options.rows);
                std::printf("ledger: %lld transactions\n",
                            static_cast<long long>(
                                db->scalar("SELECT COUNT(*) FROM transactions").as_int()));
            }
            run_parts(*app, folder / "finance.db", options.repeat);
        }
        run_server(folder, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "overview_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
