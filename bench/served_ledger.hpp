/*
 * Writes a repeatable ledger into a database, then runs the server binary over a data directory as
 * a child process and watches it from outside. A caller fills the ledger first, picks a port,
 * constructs the process with that port and directory, and waits for the health check before
 * timing requests. The child's pid ties the rest together: the wait uses it to notice an early
 * exit, and the memory helpers use it to find the process under /proc. The server lives as long as
 * its owning object, so requests and memory readings belong inside that scope.
 */
#pragma once
// A generated ledger and the real server over it, shared by the benchmarks that time pages
// through the `app` process.

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "core/db.hpp"

namespace quorvanta::bench {

// Matched by index with CATEGORIES, so both must keep the same length and order. fill_ledger draws
// an index from 0 to 19 and treats two specially: 15 is the payroll income and 16 the transfer to
// savings.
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
// Entry 0 is the account that savings transfers leave from, and the SQL for the receiving side
// names 'Savings' literally, so neither can be moved or renamed alone.
constexpr const char* ACCOUNTS[] = {"Joint Checking", "Savings", "Card", "Brokerage", "Cash"};

/*
** Generated ledger: dates over about five years, twenty merchants with their usual categories,
** one row in eight uncategorised, one in fifty a soft duplicate of the row before it, one in a
** hundred split in two, and transfer pairs for the savings transfers.
*/
inline void fill_ledger(Db& db, int rows) {
    // All choices come from this one seeded generator, so adding, removing or reordering a draw
    // changes every later row.
    std::mt19937 random(20240301);
    std::uniform_int_distribution<int> merchant_pick(0, 19);
    std::uniform_int_distribution<int> account_pick(0, 4);
    std::uniform_int_distribution<int> cents_pick(100, 25000);
    std::uniform_int_distribution<int> one_in(1, 100);
    // The whole fill is one transaction: other connections see none of it until the commit at the
    // end.
    db.begin_immediate();
    for (const auto* name : ACCOUNTS) {
        db.execute("INSERT OR IGNORE INTO accounts (name) VALUES (:name)", {{":name", name}});
    }
    const auto start = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
    std::int64_t previous = 0;
    for (int i = 0; i < rows; ++i) {
        const int m = merchant_pick(random);
        // Multiplying before dividing spreads the rows evenly over day offsets 0 to 1825. With
        // 100,000 rows, row 50,000 gets offset 913, which is 2022-07-02. Dates never go backwards
        // as ids grow.
        const std::chrono::year_month_day day{start + std::chrono::days{i * 1826 / rows}};
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        const bool income = m == 15;
        const std::int64_t cents = income ? 250000 : -cents_pick(random);
        const bool uncategorised = one_in(random) <= 12;
        // Zero means no row exists yet, so the first row cannot be a duplicate.
        const bool duplicate = previous != 0 && one_in(random) <= 2;
        // When :uncategorised is true the category subquery matches no row and yields NULL, which
        // leaves the transaction without a category.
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
        // Read at once, because the split and transfer inserts below change the last rowid.
        const std::int64_t id = db.last_insert_rowid();
        // Both split rows first get half, then the newer one gets the remainder, so the parts add
        // up exactly: -101 becomes -50 and -51. This relies on both named categories existing.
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
        // The receiving side carries the opposite amount and is excluded from reports; the group
        // then links the two rows as outflow and inflow.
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
            // The receiving row uses up an index too, so pairs count towards `rows`. A pair that
            // starts on the last index makes the total rows + 1.
            ++i;
        }
        previous = id;
    }
    db.commit();
}

// Returns the number after "field:" in the process's status file, or -1 if the file or field is
// absent. The colon keeps a field from matching a longer name, and atol stops at the unit: "VmHWM:
// 20480 kB" gives 20480.
inline long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

/// Starts a new peak-memory window (Linux: writing 5 to clear_refs resets VmHWM to VmRSS).
inline void reset_peak_memory(pid_t pid) {
    // The temporary stream closes at the end of this statement, so the reset is written before the
    // caller goes on.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The port is left at zero in the bind, which makes the kernel choose a free one; getsockname
// reads it back in network byte order. The socket is closed so that the server can bind the port
// itself.
inline int free_port() {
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
    // Pass `app` as an absolute path: the child changes into `data` before execve, which would
    // resolve a relative path from there.
    ServerProcess(const std::filesystem::path& app, const std::filesystem::path& data, int port) {
        const std::string log = (data / "server.log").string();
        const std::vector<std::string> env_text = {
            "FINANCE_HOST=127.0.0.1", "FINANCE_PORT=" + std::to_string(port),
            "FINANCE_DATA_DIR=" + data.string(), "PATH=/usr/bin:/bin"};
        // These pointers borrow from env_text, which must stay unchanged until execve. The child
        // gets only these variables, not the parent's environment, and the list must end in a null
        // pointer.
        std::vector<char*> env;
        for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const std::string program = app.string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        std::fflush(nullptr);  // or the child would write out this process's buffered output again
        pid_ = ::fork();
        // Throwing from the constructor means the destructor never runs, so kill is not called
        // with -1, which would signal every process it may reach.
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only the child gets here. Its output and errors go to server.log, and execve returns
            // only on failure; _exit then ends the child without running the parent's exit
            // handlers.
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
        // Waiting blocks until the child has gone, so a caller can delete the data directory
        // afterwards.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and reap the same pid a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

inline void wait_until_serving(httplib::Client& client, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG this returns 0 while the child runs and its pid once it has exited, so a
        // failed start is reported at once instead of after the full minute.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error("the app stopped");
        // A refused connection gives an empty result, which is tested before the status is read
        // and simply leads to another try 100 ms later.
        if (const auto res = client.Get("/health"); res && res->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the app did not answer /health within a minute");
}

}  // namespace quorvanta::bench
