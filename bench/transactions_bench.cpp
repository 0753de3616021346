// Latency of the transactions list over a large ledger, through the real server process.
//
// Fills a fresh profile with generated transactions (100,000 by default), starts the built `app`
// on it (on a free loopback port, as a child process of its own), and times GET /transactions
// with and without filters, plus the full CSV export. Reports the median and the slowest request
// of each case, and the server process's peak resident memory (VmHWM, reset once the server is
// up, before the export, and again before the list).
//
// Usage: transactions_bench [--rows N] [--repeat N] [--app PATH]
// (QUORVANTA_BENCH_MILLION=1: 1,000,000 rows, 3 repeats, unless the options say otherwise)
// (default app: the one built beside this benchmark, build/<preset>/app)

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_factory.hpp"
#include "bench_options.hpp"
#include "core/db.hpp"
#include "served_ledger.hpp"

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
    if (const char* million = std::getenv("QUORVANTA_BENCH_MILLION"); million && *million) {
        options.rows = 1000000;
        options.repeat = 3;
    }
    options.rows = given.number("--rows", options.rows);
    options.repeat = given.number("--repeat", options.repeat);
    options.app = given.app();
    return options;
}

struct Timing {
    double median_ms = 0;
    double max_ms = 0;
    std::size_t bytes = 0;
    int status = 0;
};

Timing time_get(httplib::Client& client, const std::string& target, int repeat) {
    std::vector<double> samples;
    Timing timing;
    for (int i = 0; i < repeat + 2; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const auto res = client.Get(target.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (!res) throw std::runtime_error("request failed: " + target);
        timing.status = res->status;
        timing.bytes = res->body.size();
        if (i >= 2) {
            samples.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    timing.median_ms = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    timing.max_ms = samples.back();
    return timing;
}

/// Serves the profile from the app binary and prints the timings and the memory figures.
void run_cases(const std::filesystem::path& data, const Options& options) {
    const int port = free_port();
    ServerProcess server(options.app, data, port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    wait_until_serving(client, server.pid());
    const long baseline_kib = status_kib(server.pid(), "VmRSS");
    // The export first, on the server as it starts, so that its peak is its own.
    reset_peak_memory(server.pid());
    const Timing export_all = time_get(client, "/transactions/export.csv", 3);
    const long export_peak_kib = status_kib(server.pid(), "VmHWM");
    reset_peak_memory(server.pid());

    const std::pair<const char*, std::string> cases[] = {
        {"first page, no filter", "/transactions"},
        {"middle page", "/transactions?page=500"},
        {"last page", "/transactions?page=100000"},
        {"month", "/transactions?month=2023-06"},
        {"category", "/transactions?category=Groceries"},
        {"uncategorized", "/transactions?category=Uncategorized"},
        {"account", "/transactions?account=card"},
        {"search", "/transactions?q=coffee"},
        {"search, no match", "/transactions?q=zzzz"},
        {"month + category + account",
         "/transactions?month=2022-11&category=Groceries&account=Card"},
        {"duplicates view", "/transactions?view=duplicates"},
    };
    std::printf("\n%-30s %10s %10s %10s %6s\n", "GET /transactions", "median ms", "max ms", "bytes",
                "status");
    for (const auto& [label, target] : cases) {
        const Timing t = time_get(client, target, options.repeat);
        std::printf("%-30s %10.2f %10.2f %10zu %6d\n", label, t.median_ms, t.max_ms, t.bytes,
                    t.status);
    }
    const long list_peak_kib = status_kib(server.pid(), "VmHWM");
    std::printf("%-30s %10.2f %10.2f %10zu %6d\n", "export.csv (all rows)", export_all.median_ms,
                export_all.max_ms, export_all.bytes, export_all.status);

    std::printf(
        "\nserver memory (%s, pid %d): resident when ready %ld KiB; peak while serving the "
        "list %ld KiB; peak during the full export %ld KiB (%+.0f MB over ready)\n",
        options.app.filename().c_str(), static_cast<int>(server.pid()), baseline_kib, list_peak_kib,
        export_peak_kib, static_cast<double>(export_peak_kib - baseline_kib) / 1024.0);
    std::printf("(%d timed requests per list case after 2 warm-ups, one at a time)\n",
                options.repeat);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!std::filesystem::exists(options.app)) {
        std::fprintf(stderr, "transactions_bench: no app at %s (build it, or pass --app)\n",
                     options.app.c_str());
        return 2;
    }
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorvanta-bench-" + std::to_string(::getpid()));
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
            const auto begin = std::chrono::steady_clock::now();
            fill_ledger(*db, options.rows);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            std::printf(
                "ledger: %lld transactions (%lld soft duplicates) written in %.1f s\n",
                static_cast<long long>(db->scalar("SELECT COUNT(*) FROM transactions").as_int()),
                static_cast<long long>(
                    db->scalar("SELECT COUNT(*) FROM transactions WHERE duplicate_of_id "
                               "IS NOT NULL")
                        .as_int()),
                seconds);
        }
        run_cases(folder, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transactions_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
