// Latency of the insights page and the quality inbox over a large ledger, in process and through
// the real server process.
//
// Fills a fresh profile with generated transactions (100,000 by default, dated 2020 to 2024), of
// which about one in eight is uncategorised, so the inbox holds thousands of open checks. Times
// the inbox, the insight cards and their annual report in process, then GET /insights?year=2023,
// GET /quality and GET /quality/count through the built `app`. Then the owner's review is
// simulated (every row categorised, every month of 2023 closed) and the same is timed again, so
// the figures show both a neglected and a kept ledger. Reports the median and the slowest of each.
//
// Usage: quality_bench [--rows N] [--repeat N] [--app PATH]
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
#include "core/db.hpp"
#include "insights/insight_cards/financial_insights.hpp"
#include "insights/quality/account_checks.hpp"
#include "insights/quality/ledger_checks.hpp"
#include "insights/quality/quality_inbox.hpp"
#include "insights/quality/receipt_checks.hpp"
#include "insights/reports.hpp"
#include "ledger/reserves/reserves.hpp"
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

void run_parts(const std::filesystem::path& database, int repeat) {
    auto db = Db::open(database);
    const auto inbox = insights::quality::build_quality_inbox(*db);
    std::printf("inbox: %zu issues in %zu cards, %lld open\n", inbox.raw_issues.size(),
                inbox.issues.size(), static_cast<long long>(inbox.total));
    std::printf("\n%-44s %10s %10s\n", "in process (one kept connection)", "median ms", "max ms");
    print("quality inbox", time_it(repeat, [&] { insights::quality::build_quality_inbox(*db); }));
    // Where the inbox's time goes, check by check.
    using namespace insights::quality;
    const std::string today = "2026-12-27";
    const std::pair<const char*, std::function<void(std::vector<QualityIssue>&)>> checks[] = {
        {"  transactions (uncategorised, pending, split)",
         [&](auto& out) { add_transaction_issues(*db, today, out); }},
        {"  import reviews", [&](auto& out) { add_import_review_issues(*db, out); }},
        {"  receipts", [&](auto& out) { add_receipt_issues(*db, out); }},
        {"  transfers", [&](auto& out) { add_transfer_issues(*db, today, out); }},
        {"  statements and month coverage",
         [&](auto& out) { add_statement_issues(*db, today, out); }},
        {"  confirmed recurring", [&](auto& out) { add_recurring_issues(*db, today, out); }},
        {"  investments", [&](auto& out) { add_investment_issues(*db, out); }},
        {"  prices and products", [&](auto& out) { add_price_issues(*db, out); }},
    };
    for (const auto& [label, check] : checks) {
        print(label, time_it(repeat, [&] {
                  std::vector<QualityIssue> issues;
                  check(issues);
              }));
    }
    print("annual report, 2023", time_it(repeat, [&] { insights::annual_report(*db, 2023); }));
    const auto report = insights::annual_report(*db, 2023);
    const auto emergency = ledger::emergency_fund_summary(*db);
    print("insight cards, 2023 (report given)",
          time_it(repeat, [&] { insights::build_financial_insights(*db, report, emergency); }));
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
        {"/insights?year=2023", "/insights?year=2023"},
        {"/quality", "/quality"},
        {"/quality/count", "/quality/count"},
    };
    for (const auto& [label, target] : cases) {
        int status = 0;
        std::size_t bytes = 0;
        const Timing t = time_it(options.repeat, [&] {
            const auto res = client.Get(target);
            if (!res) throw std::runtime_error(std::string("request failed: ") + target);
            status = res->status;
            bytes = res->body.size();
        });
        print(label, t);
        std::printf("  (answered %d, %zu bytes)\n", status, bytes);
    }
    std::printf("(%d timed requests per case after 2 warm-ups, one at a time)\n", options.repeat);
}

// The owner's review: every row gets a category and every month of 2023 is closed.
void review_ledger(Db& db) {
    db.begin_immediate();
    db.execute(R"sql(
        UPDATE transactions SET category_id = (SELECT id FROM categories WHERE name = 'Home')
        WHERE category_id IS NULL AND reporting_kind <> 'transfer')sql");
    for (int m = 1; m <= 12; ++m) {
        char month[16];
        std::snprintf(month, sizeof month, "2023-%02d", m);
        db.execute(R"sql(
            INSERT OR REPLACE INTO month_reconciliations (month, note)
            VALUES (:month, 'Reviewed and closed in Quorvanta'))sql",
                   {{":month", std::string(month)}});
    }
    db.commit();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!std::filesystem::exists(options.app)) {
        std::fprintf(stderr, "quality_bench: no app at %s (build it, or pass --app)\n",
                     options.app.c_str());
        return 2;
    }
    const auto folder = std::filesystem::temp_directory_path() /
                        ("quorvanta-quality-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int status = 0;
    try {
        {
            // The profile is created exactly as a start would create it, then filled.
            Environment env = {{"FINANCE_DATA_DIR", folder.string()}};
            auto app = app::create_app(
                nlohmann::json{{"TESTING", true}, {"DATABASE", (folder / "finance.db").string()}},
                env, app::default_project_root());
            auto db = Db::open(folder / "finance.db");
            fill_ledger(*db, options.rows);
            std::printf(
                "ledger: %lld transactions, as generated\n",
                static_cast<long long>(db->scalar("SELECT COUNT(*) FROM transactions").as_int()));
        }
        run_parts(folder / "finance.db", options.repeat);
        run_server(folder, options);
        {
            auto db = Db::open(folder / "finance.db");
            review_ledger(*db);
        }
        std::printf("\nledger reviewed: every row categorised, 2023 closed\n");
        run_parts(folder / "finance.db", options.repeat);
        run_server(folder, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quality_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
