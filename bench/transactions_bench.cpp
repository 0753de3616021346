// Latency of the transactions list over a large ledger, through the real server process.
//
// Fills a fresh profile with generated transactions (100,000 by default), starts the built `app`
// on it (on a free loopback port, as a child process of its own), and times GET /transactions
// with and without filters, plus the full CSV export. Reports the median and the slowest request
// of each case, and the server process's peak resident memory (VmHWM, reset once the server is
// up, and again before the export).
//
// Usage: transactions_bench [--rows N] [--repeat N] [--app PATH]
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
#include "core/db.hpp"

namespace {

using namespace quorvanta;

struct Options {
    int rows = 100000;
    int repeat = 25;
    std::filesystem::path app;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--rows" && value > 0) options.rows = value;
        if (name == "--repeat" && value > 0) options.repeat = value;
        if (name == "--app") options.app = argv[i + 1];
    }
    if (options.app.empty()) {
        options.app =
            std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "app";
    }
    return options;
}

constexpr const char* MERCHANTS[] = {"Whole Foods Market",
                                     "Trader Joe's",
                                     "Shell Oil",
                                     "Blue Bottle Coffee",
                                     "Amazon Marketplace",
                                     "Comcast Internet",
                                     "City Utilities",
                                     "Netflix",
                                     "Target",
                                     "Costco Wholesale",
                                     "Chipotle",
                                     "Uber Trip",
                                     "Walgreens Pharmacy",
                                     "Home Depot",
                                     "Delta Air Lines",
                                     "ACME Payroll",
                                     "Transfer to savings",
                                     "Verizon Wireless",
                                     "State Farm Insurance",
                                     "REI"};
constexpr const char* CATEGORIES[] = {
    "Groceries",     "Groceries", "Gas",       "Eating Out", "Home",      "Internet", "Utilities",
    "Entertainment", "Home",      "Groceries", "Eating Out", "Auto",      "Health",   "Home",
    "Vacation",      "Income",    "Transfers", "Phone Bill", "Insurance", "Clothes"};
constexpr const char* ACCOUNTS[] = {"Joint Checking", "Savings", "Card", "Brokerage", "Cash"};

/*
** Generated ledger: dates over about five years, twenty merchants with their usual categories,
** one row in eight uncategorised, one in fifty a soft duplicate of the row before it, one in a
** hundred split in two, and transfer pairs for the savings transfers.
*/
void fill_ledger(Db& db, int rows) {
    std::mt19937 random(20240301);
    std::uniform_int_distribution<int> merchant_pick(0, 19);
    std::uniform_int_distribution<int> account_pick(0, 4);
    std::uniform_int_distribution<int> cents_pick(100, 25000);
    std::uniform_int_distribution<int> one_in(1, 100);
    db.begin_immediate();
    for (const auto* name : ACCOUNTS) {
        db.execute("INSERT OR IGNORE INTO accounts (name) VALUES (:name)", {{":name", name}});
    }
    const auto start = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
    std::int64_t previous = 0;
    for (int i = 0; i < rows; ++i) {
        const int m = merchant_pick(random);
        const std::chrono::year_month_day day{start + std::chrono::days{i * 1826 / rows}};
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        const bool income = m == 15;
        const std::int64_t cents = income ? 250000 : -cents_pick(random);
        const bool uncategorised = one_in(random) <= 12;
        const bool duplicate = previous != 0 && one_in(random) <= 2;
        db.execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, raw_description, amount_cents,
                category_id, account_id, notes, source, duplicate_of_id)
            VALUES (:date, :merchant, upper(:merchant), :amount,
                (SELECT id FROM categories WHERE name = :category AND NOT :uncategorised),
                (SELECT id FROM accounts WHERE name = :account), :notes, 'csv:bench.csv',
                :duplicate_of))sql",
                   {{":date", std::string(date)},
                    {":merchant", MERCHANTS[m]},
                    {":amount", cents},
                    {":category", CATEGORIES[m]},
                    {":uncategorised", uncategorised},
                    {":account", ACCOUNTS[m == 16 ? 0 : account_pick(random)]},
                    {":notes", i % 7 == 0 ? "weekly" : ""},
                    {":duplicate_of", duplicate ? std::optional<std::int64_t>(previous)
                                                : std::optional<std::int64_t>()}});
        const std::int64_t id = db.last_insert_rowid();
        if (!duplicate && one_in(random) == 1) {
            db.execute(R"sql(
                INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
                SELECT :id, c.id, :half FROM categories AS c WHERE c.name IN ('Home', 'Gift'))sql",
                       {{":id", id}, {":half", cents / 2}});
            db.execute(
                "UPDATE transaction_splits SET amount_cents = :rest WHERE id = "
                "(SELECT MAX(id) FROM transaction_splits)",
                {{":rest", cents - cents / 2}});
        }
        if (m == 16 && !duplicate) {
            db.execute(R"sql(
                INSERT INTO transactions (posted_date, merchant, amount_cents, account_id, source,
                    reporting_kind, excluded_from_reports)
                VALUES (:date, 'Transfer from checking', :amount,
                    (SELECT id FROM accounts WHERE name = 'Savings'), 'csv:bench.csv',
                    'transfer', 1))sql",
                       {{":date", std::string(date)}, {":amount", -cents}});
            const std::int64_t other = db.last_insert_rowid();
            db.execute("INSERT INTO transfer_groups (status) VALUES ('confirmed')");
            const std::int64_t group = db.last_insert_rowid();
            db.execute(R"sql(
                INSERT INTO transfer_group_members (group_id, transaction_id, role)
                VALUES (:g, :out, 'outflow'), (:g, :in, 'inflow'))sql",
                       {{":g", group}, {":out", id}, {":in", other}});
            ++i;
        }
        previous = id;
    }
    db.commit();
}

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

/// Starts a new peak-memory window (Linux: writing 5 to clear_refs resets VmHWM to VmRSS).
void reset_peak_memory(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

/// The server as a child process: started with an explicit argument vector and environment,
/// stopped (and reaped) when this goes out of scope.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& app, const std::filesystem::path& data, int port) {
        const std::string log = (data / "server.log").string();
        const std::vector<std::string> env_text = {
            "FINANCE_HOST=127.0.0.1", "FINANCE_PORT=" + std::to_string(port),
            "FINANCE_DATA_DIR=" + data.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> env;
        for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const std::string program = app.string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        std::fflush(nullptr);  // or the child would write out this process's buffered output again
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (std::FILE* out = std::freopen(log.c_str(), "w", stdout)) {
                ::dup2(::fileno(out), STDERR_FILENO);
            }
            ::chdir(data.c_str());
            ::execve(program.c_str(), argv, env.data());
            ::_exit(127);
        }
    }
    ~ServerProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

void wait_until_serving(httplib::Client& client, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error("the app stopped");
        if (const auto res = client.Get("/health"); res && res->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the app did not answer /health within a minute");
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

    reset_peak_memory(server.pid());
    const Timing export_all = time_get(client, "/transactions/export.csv", 3);
    const long export_peak_kib = status_kib(server.pid(), "VmHWM");
    std::printf("%-30s %10.2f %10.2f %10zu %6d\n", "export.csv (all rows)", export_all.median_ms,
                export_all.max_ms, export_all.bytes, export_all.status);

    std::printf(
        "\nserver memory (%s, pid %d): resident when ready %ld KiB; peak while serving the "
        "list %ld KiB; peak during the full export %ld KiB\n",
        options.app.filename().c_str(), static_cast<int>(server.pid()), baseline_kib, list_peak_kib,
        export_peak_kib);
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
