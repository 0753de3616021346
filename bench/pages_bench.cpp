// Page latency through the real server process, next to a floor: a minimal page server of ours
// over the same file (one kept connection per thread, one SQL statement per page, the rows
// escaped into a small HTML table).
//
// For each profile size (100,000 generated rows; also 1,000,000 when QUORVANTA_BENCH_MILLION is
// set, since building it takes a while), starts the built `app` on the profile and times each
// page with kept-alive connections and with `Connection: close`, from one client and from four
// at once; prints the median and the 99th percentile, the same for the floor, the ratios, and
// the server's peak resident memory while serving the pages.
//
// Usage: pages_bench [--repeat N] [--app PATH]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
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

// Creates a temporary profile, fills it, and then sends the same requests to the real server
// process and to a FloorServer running inside this one. The table from pages() drives the run: its
// targets are requested, and its statements become the floor's lookup, so a page without a
// statement is timed on the app alone. run_profile fixes the order: create_app, rows, server,
// memory reset, floor, timings. main calls it for one or two row counts.
struct Options {
    int repeat = 40;
    std::filesystem::path app;
};

Options parse_options(int argc, char** argv) {
    const BenchOptions given(argc, argv);
    Options options;
    options.repeat = given.number("--repeat", options.repeat);
    options.app = given.app();
    return options;
}

struct Page {
    const char* label;
    std::string target;
    /// The floor's statement for the same page (empty: no floor).
    const char* floor_sql;
};

// A printf template: %s takes the page's condition. The six selected columns must match the column
// loop in FloorServer, and the left joins keep rows that have no category or account.
constexpr const char* FLOOR_LIST = R"sql(
    SELECT t.id, t.posted_date, t.merchant, t.amount_cents, c.name, a.name
    FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
    LEFT JOIN accounts AS a ON a.id = t.account_id
    WHERE %s ORDER BY t.posted_date DESC, t.id DESC LIMIT 50)sql";

// The condition goes in as an argument, not as part of the format, so the percent signs of
// '%coffee%' come through unchanged. snprintf cuts the statement at 1023 characters, so longer
// conditions need a larger buffer.
std::string floor_sql(const char* where) {
    char sql[1024];
    std::snprintf(sql, sizeof sql, FLOOR_LIST, where);
    return sql;
}

const std::vector<Page>& pages() {
    static const std::vector<Page> list = {
        {"transactions, first page", "/transactions", "1"},
        {"transactions, month", "/transactions?month=2023-06",
         "t.posted_date BETWEEN '2023-06-01' AND '2023-06-31'"},
        {"transactions, category", "/transactions?category=Groceries", "c.name = 'Groceries'"},
        {"transactions, search", "/transactions?q=coffee", "t.merchant LIKE '%coffee%'"},
        {"transactions, deep page", "/transactions?page=1500", nullptr},
        {"accounts", "/accounts", nullptr},
        {"overview", "/", nullptr},
        {"health (small answer)", "/health", nullptr},
    };
    return list;
}

/// The floor: answers each page's one statement from a connection kept per server thread.
class FloorServer {
public:
    // Everything the handler reads without a lock, sql_ above all, is filled before the listening
    // thread starts and stays unchanged afterwards. The constructor returns once the server is
    // running, so the first timed request does not race with start-up.
    explicit FloorServer(const std::filesystem::path& file) : file_(file) {
        // Switches off Nagle's algorithm, which can hold back small writes and would show up as
        // latency.
        server_.set_tcp_nodelay(true);
        for (const auto& page : pages()) {
            if (!page.floor_sql) continue;
            sql_[page.target] = floor_sql(page.floor_sql);
        }
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::string target = request.path;
            if (!request.params.empty()) {
                target += '?';
                // Rebuilds the key used in sql_: path "/transactions" with month=2023-06 gives
                // "/transactions?month=2023-06". Parameters are joined without a separator, so a
                // target in pages() that has a floor statement can carry only one.
                for (const auto& [name, value] : request.params) target += name + "=" + value;
            }
            const auto found = sql_.find(target);
            if (found == sql_.end()) {
                response.status = 404;
                return;
            }
            std::string html = "<!doctype html><table>";
            connection().for_each_view(found->second, {}, [&](const RowView& row) {
                html += "<tr>";
                for (int column = 0; column < 6; ++column) {
                    html += "<td>";
                    // Values land only between tags, so just the two characters that can open a
                    // tag or an entity there are replaced.
                    for (const char ch : row.text(column)) {
                        if (ch == '<')
                            html += "&lt;";
                        else if (ch == '&')
                            html += "&amp;";
                        else
                            html += ch;
                    }
                    html += "</td>";
                }
                html += "</tr>";
            });
            html += "</table>";
            response.set_content(html, "text/html; charset=utf-8");
        });
        // The port is bound before the thread exists, so port_ is already set when port() is first
        // called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() makes listen_after_bind return, which lets join() finish. The join has to come before
    // the members go, because the handler uses them and destroying a joinable std::thread ends the
    // program.
    ~FloorServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    bool has(const std::string& target) const { return sql_.count(target) > 0; }

private:
    // The lock covers the map and the opening, not the query: each thread gets the entry under its
    // own id, and inserting into a std::map leaves other entries in place. If opening throws, the
    // entry stays empty and the next call tries again.
    Db& connection() {
        std::lock_guard lock(mutex_);
        auto& db = connections_[std::this_thread::get_id()];
        if (!db) db = Db::open(file_, {.read_only = true});
        return *db;
    }

    std::filesystem::path file_;
    httplib::Server server_;
    std::map<std::string, std::string> sql_;
    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<Db>> connections_;
    std::thread thread_;
    int port_ = 0;
};

// Times stay at zero when no sample was collected; status is that of the last answer recorded, or
// zero if none came.
struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
    int status = 0;
};

/// `clients` threads each send `repeat` requests (after two warm-ups) for `target`.
Figures time_page(int port, const std::string& target, int repeat, int clients, bool keep_alive) {
    std::vector<double> samples;
    std::mutex mutex;
    int status = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            // One client per thread, so concurrent requests do not share a connection.
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(keep_alive);
            client.set_tcp_nodelay(true);
            client.set_read_timeout(300, 0);
            std::vector<double> mine;
            for (int i = 0; i < repeat + 2; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                const auto res = client.Get(target.c_str());
                const auto end = std::chrono::steady_clock::now();
                // A request without an answer adds no sample, so there can be fewer than clients
                // times repeat.
                if (!res) continue;
                // Taken after the end time is read, so waiting for another thread is not counted
                // in the sample.
                std::lock_guard lock(mutex);
                status = res->status;
                if (i >= 2)
                    mine.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
            }
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    Figures figures;
    figures.status = status;
    if (samples.empty()) return figures;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // With 160 samples the median is the mean of samples[79] and samples[80], and the 99th
    // percentile is samples[158]. With 40 samples the latter is samples[39], the slowest one.
    figures.median_ms = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    figures.p99_ms = samples[std::min(n - 1, (n * 99) / 100)];
    return figures;
}

void run_profile(const Options& options, int rows) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorvanta-pages-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // This block closes the in-process app and the writing connection before the server
        // process opens the same database.
        Environment env = {{"FINANCE_DATA_DIR", folder.string()}};
        auto app = app::create_app(
            nlohmann::json{{"TESTING", true}, {"DATABASE", (folder / "finance.db").string()}}, env,
            app::default_project_root());
        auto db = Db::open(folder / "finance.db");
        const auto begin = std::chrono::steady_clock::now();
        fill_ledger(*db, rows);
        std::printf(
            "\n== %d rows (written in %.1f s)\n", rows,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    {
        const int port = free_port();
        ServerProcess server(options.app, folder, port);
        httplib::Client probe("127.0.0.1", port);
        probe.set_read_timeout(120, 0);
        wait_until_serving(probe, server.pid());
        const long ready_kib = status_kib(server.pid(), "VmRSS");
        // Start-up is left out of the peak: VmHWM read at the end covers only what follows this
        // reset.
        reset_peak_memory(server.pid());
        FloorServer floor(folder / "finance.db");

        std::printf("%-26s %7s %-7s %9s %9s %9s %9s %7s %5s\n", "page", "clients", "conn",
                    "median ms", "p99 ms", "floor med", "floor p99", "ratio", "code");
        for (const auto& page : pages()) {
            for (const int clients : {1, 4}) {
                for (const bool keep_alive : {true, false}) {
                    const Figures app_figures =
                        time_page(port, page.target, options.repeat, clients, keep_alive);
                    // Prints the first half of the row; the floor's columns and the status
                    // complete it below.
                    std::printf("%-26s %7d %-7s %9.2f %9.2f", page.label, clients,
                                keep_alive ? "kept" : "close", app_figures.median_ms,
                                app_figures.p99_ms);
                    if (floor.has(page.target)) {
                        const Figures f = time_page(floor.port(), page.target, options.repeat,
                                                    clients, keep_alive);
                        // An app median of 12 ms over a floor of 3 ms prints 4.0; a floor without
                        // samples prints 0.0 instead of dividing by zero.
                        std::printf(" %9.2f %9.2f %7.1f", f.median_ms, f.p99_ms,
                                    f.median_ms > 0 ? app_figures.median_ms / f.median_ms : 0.0);
                    } else {
                        std::printf(" %9s %9s %7s", "-", "-", "-");
                    }
                    std::printf(" %5d\n", app_figures.status);
                }
            }
        }
        // Read while the server is still in scope. The floor lives in this process, so its memory
        // is not in the figure.
        std::printf("server memory: resident when ready %ld KiB, peak while serving %ld KiB\n",
                    ready_kib, status_kib(server.pid(), "VmHWM"));
    }
    // The error_code overload keeps a failed clean-up from throwing after the results are printed.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!std::filesystem::exists(options.app)) {
        std::fprintf(stderr, "pages_bench: no app at %s (build it, or pass --app)\n",
                     options.app.c_str());
        return 2;
    }
    try {
        run_profile(options, 100000);
        // Any non-empty value turns the large profile on, even "0".
        if (const char* million = std::getenv("QUORVANTA_BENCH_MILLION"); million && *million) {
            run_profile(options, 1000000);
        } else {
            std::printf("\n(set QUORVANTA_BENCH_MILLION=1 for the 1,000,000-row profile too)\n");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pages_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
