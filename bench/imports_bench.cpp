// The imports page at scale, each step a child process of this executable so that its peak
// memory is its own:
//   - a profile of 1,000,000 bank rows (three accounts, categorised) with a 100,000-row bank CSV
//     of other charges staged for approval (`build`);
//   - approving that staged file from the imports page: wall time and peak memory (`approve`);
//   - the undo state of that batch as the page computes it, and the whole page (`undo-state`);
//   - previews of hostile CSV files within the upload limit on a fresh profile, each against
//     the same profile's idle page (`preview`, `idle`): memory above idle, in process (the
//     request body built whole, as a test client does) and through the real `app` server (the
//     body split as it arrives), whose peak above its idle is the figure that counts.
//
// Usage: bash bench/run imports
//        QUORVANTA_BENCH_PROFILE_ROWS=N QUORVANTA_BENCH_BATCH_ROWS=N bash bench/run imports
//        imports_bench build DIR PROFILE_ROWS BATCH_ROWS | approve DIR | undo-state DIR |
//                      idle DIR | preview DIR FILE      (the child processes)

#include <jemalloc/jemalloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_factory.hpp"
#include "bank_export.hpp"
#include "bench_options.hpp"
#include "child_process.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/regex.hpp"
#include "ledger/imports/import_undo.hpp"
#include "served_ledger.hpp"
#include "web/app.hpp"

namespace {

using namespace quorvanta;
using namespace quorvanta::bench;
namespace fs = std::filesystem;

// These two apply when QUORVANTA_BENCH_PROFILE_ROWS and QUORVANTA_BENCH_BATCH_ROWS are unset or
// empty. The parent turns them into text arguments for the `build` child, which never reads the
// environment variables itself.
constexpr std::size_t DEFAULT_PROFILE_ROWS = 1000000;
constexpr std::size_t DEFAULT_BATCH_ROWS = 100000;
// `build` writes this token into the staged row and `approve` posts it back. The two run as
// separate processes, so this constant is what ties the approval to the file staged for it.
constexpr const char* STAGED_TOKEN = "bench-staged-approval-token-0001";
constexpr std::size_t UPLOAD_ROOM = 12400000;  // under the 12 MB body limit with the form around it
// 1 MiB (1,048,576 bytes). The form token, the flash and the row counts are looked up in the kept
// part only, so they have to appear before this point in a streamed page.
constexpr std::size_t KEPT_PAGE_BYTES = 1u << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The database path and the data folder both point into `dir`, so the child processes given the
// same folder work on one profile. `build` and `undo_state` also open `finance.db` directly, so
// the file name here has to match theirs.
std::unique_ptr<web::App> open_app(const fs::path& dir) {
    return app::create_app(
        nlohmann::json{{"TESTING", true}, {"DATABASE", (dir / "finance.db").string()}},
        {{"FINANCE_DATA_DIR", dir.string()}});
}

// A browser of one: cookies and the form token of the last page.
class Browser {
public:
    // Only a reference is kept, so the app must outlive the browser. The callers declare the app
    // first, which destroys it last.
    explicit Browser(web::App& app) : app_(app) {}

    // Besides returning the page, this fills the cookies and the form token through `send`. A post
    // needs both, so the callers fetch /imports before they post to it.
    web::Response get(const std::string& path) {
        web::Request request;
        request.method = "GET";
        request.path = path;
        return send(std::move(request));
    }

    // Adds the token remembered from the last page that had one. Before any `get` that token is an
    // empty string.
    web::Response post(const std::string& path, web::Fields fields) {
        web::Request request;
        request.method = "POST";
        request.path = path;
        fields.emplace("csrf_token", token_);
        request.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
        request.body = web::encode_fields(fields);
        return send(std::move(request));
    }

    // Builds the multipart body by hand: one part per form field, the token among them, then the
    // file as the last part, then the closing boundary. Throws if the file can't be opened or read
    // in full.
    web::Response post_file(const std::string& path, web::Fields fields, const std::string& name,
                            const fs::path& file) {
        web::Request request;
        request.method = "POST";
        request.path = path;
        fields.emplace("csrf_token", token_);
        // Separates the parts, so this text must not occur in a field or in the uploaded file. The
        // generated files hold nothing like it.
        const std::string boundary = "quorvantabenchboundary41c9";
        std::string body;
        for (const auto& [k, v] : fields) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k +
                    "\"\r\n\r\n" + v + "\r\n";
        }
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                name + "\"\r\nContent-Type: text/csv\r\n\r\n";
        // The body is made as the server would receive it: once, at its full size.
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        // Marks where the file's bytes start. With a head of 500 bytes and a file of 12,400,000,
        // the body is resized to 12,400,500 plus the tail, and the file is read in at offset 500.
        // No second buffer for the file is needed, which would otherwise show up in the measured
        // memory.
        const std::size_t head = body.size();
        body.resize(head + fs::file_size(file) + tail.size());
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (in == nullptr) throw std::runtime_error("Could not read " + file.string());
        const std::size_t read = std::fread(body.data() + head, 1, fs::file_size(file), in);
        std::fclose(in);
        // `resize` filled the space with zero bytes, so a short read would leave zeros inside the
        // upload and the preview would measure a different file.
        if (read != fs::file_size(file)) throw std::runtime_error("Short read of " + file.string());
        // Overwrites the reserved last bytes with a text of exactly the same length, so the body
        // neither grows nor moves.
        body.replace(body.size() - tail.size(), tail.size(), tail);
        request.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
        // Moved rather than copied, as a second copy of a 12 MB body would count towards the peak.
        request.body = std::move(body);
        return send(std::move(request));
    }

private:
    // The path every request takes: add the address, host and cookies, run the app in process,
    // drain a streamed page, then remember new cookies and the form token for the next request.
    // Any status other than 200 or 302 throws, and a redirect is returned as it is, not followed.
    web::Response send(web::Request request) {
        request.remote_addr = "127.0.0.1";
        request.headers.emplace("Host", "127.0.0.1:7337");
        std::string cookie;
        for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
        if (!cookie.empty()) request.headers.emplace("Cookie", cookie);
        // A streamed page is taken as the server sends it, a piece at a time: only its opening
        // (the token, the flashes, the counts) is kept.
        web::Response response = app_.handle_streamed(std::move(request));
        // The whole page is still produced, as the callback takes every piece and only stops
        // storing them, so time and memory cover the full page. The size is checked before a piece
        // is added, so the piece that crosses the limit is kept whole and the body can end
        // slightly above it.
        if (response.stream) {
            response.stream([&](std::string_view piece) {
                if (response.body.size() < KEPT_PAGE_BYTES) response.body.append(piece);
            });
            response.stream = nullptr;
        }
        // A response may carry several Set-Cookie headers. From "session=abc; Path=/; HttpOnly"
        // the name "session" and the value "abc" are kept and the attributes dropped; without a
        // semicolon the value runs to the end. A later cookie of the same name replaces the
        // earlier one.
        const auto [b, e] = response.headers.equal_range("Set-Cookie");
        for (auto it = b; it != e; ++it) {
            const std::string& header = it->second;
            const auto eq = header.find('=');
            if (eq == std::string::npos) continue;
            const auto semi = header.find(';');
            cookies_[header.substr(0, eq)] =
                header.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
        }
        static const Regex token(R"re(name="csrf_token"\s+value="([^"]+)")re");
        // A page without a form leaves the previous token in place, so a post can still follow it.
        if (const auto m = token.search(response.body)) token_ = m->str(1);
        if (response.status != 200 && response.status != 302) {
            throw std::runtime_error("HTTP " + std::to_string(response.status) + " from " +
                                     request.path);
        }
        return response;
    }

    web::App& app_;
    std::map<std::string, std::string> cookies_;
    std::string token_;
};

// A final newline adds no empty last line, but blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

/// The highest memory of this process seen while some work ran: resident by kind, anonymous
/// (the heap, freed blocks the allocator keeps for reuse included) and file-backed (chiefly the
/// database file SQLite maps for reading), and the allocator's live blocks.
struct MemoryPeaks {
    double anonymous_mb = 0;
    double file_mb = 0;
    double live_mb = 0;
};

// The bytes in live blocks, as jemalloc counts them.
double live_heap_mb() {
    // jemalloc serves its statistics from a snapshot, and writing to "epoch" refreshes it. Without
    // this call, repeated samples would keep returning the same old figure.
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size);
    std::size_t allocated = 0;
    size = sizeof allocated;
    // The read fails when jemalloc was built without statistics. The sample then counts as 0,
    // which leaves the running maximum alone.
    if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
    return static_cast<double>(allocated) / (1024.0 * 1024.0);
}

// Samples /proc/self/status every two milliseconds while `work` runs.
template <class Work>
MemoryPeaks sample_memory(Work&& work) {
    // The only variable both threads use at the same time. `peaks` needs no lock: the sampler
    // alone writes it while it runs, and it is read only after `join`.
    std::atomic<bool> done{false};
    MemoryPeaks peaks;
    std::thread sampler([&] {
        while (!done) {
            for (const auto& line : split_lines(read_text("/proc/self/status"))) {
                const auto kb = [&](std::string_view name) {
                    // Parses the number after the label: `strtod` skips the padding and stops at
                    // the unit. "RssAnon:   204800 kB" gives 204800 / 1024 = 200 MB.
                    return std::strtod(line.c_str() + name.size(), nullptr) / 1024.0;
                };
                if (line.starts_with("RssAnon:")) {
                    peaks.anonymous_mb = std::max(peaks.anonymous_mb, kb("RssAnon:"));
                } else if (line.starts_with("RssFile:")) {
                    peaks.file_mb = std::max(peaks.file_mb, kb("RssFile:"));
                }
            }
            peaks.live_mb = std::max(peaks.live_mb, live_heap_mb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    work();
    done = true;
    sampler.join();
    return peaks;
}

// The flashed sentence of a page, or its first error.
std::string flashed(const std::string& body) {
    // Matches the first flash paragraph of any kind whose text holds no nested tag. Callers that
    // need success must check the wording, as an error is returned the same way.
    static const Regex flash(R"re(<p class="flash flash-\w+">([^<]*)</p>)re");
    const auto m = flash.search(body);
    return m ? m->str(1) : std::string("(no message)");
}

// ---------------------------------------------------------------------------------------------
// The child processes.

constexpr const char* CATEGORIES[] = {"Groceries", "Eating Out", "Fuel",      "Shopping",
                                      "Travel",    "Utilities",  "Transport", "Income"};

// Returns an index into CATEGORIES. Money coming in is 7, "Income", so that entry has to stay
// last; the rest spread over 0 to 6 by the first byte of the description. 'A' is 65, and 65 % 7 =
// 2 gives "Fuel". The description must not be empty.
std::size_t category_of(const BankRow& row) {
    if (row.cents > 0) return 7;
    const char c = row.description.front();
    return static_cast<std::size_t>(c) % 7;
}

// Fills the profile that `approve` and `undo_state` use later: accounts and categories first,
// since the transactions carry their ids, then the history in one transaction, then the staged
// file.
int build(const fs::path& dir, std::size_t profile_rows, std::size_t batch_rows) {
    // Opens the app and closes it again before anything is written, because the inserts below
    // count on the tables being there.
    open_app(dir).reset();
    const auto db = Db::open(dir / "finance.db");
    std::vector<std::int64_t> accounts;
    for (const char* name : {"Checking", "Savings", "Card"}) {
        db->execute("INSERT INTO accounts (name) VALUES (:n)", {{":n", name}});
        accounts.push_back(db->last_insert_rowid());
    }
    std::vector<std::int64_t> categories;
    for (const char* name : CATEGORIES) {
        // The category may exist already. An ignored insert doesn't update the last row id, so the
        // id is looked up by name instead.
        db->execute("INSERT OR IGNORE INTO categories (name) VALUES (:n)", {{":n", name}});
        categories.push_back(
            db->scalar("SELECT id FROM categories WHERE name = :n", {{":n", name}}).as_int());
    }
    // SQLite refuses to begin a transaction inside another, so work pending on this connection is
    // committed before the raw BEGIN.
    db->commit();
    sqlite3* raw = db->handle();
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw, R"sql(
        INSERT INTO transactions (external_id, posted_date, merchant, raw_description,
            amount_cents, category_id, account_id, source)
        VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, 'csv:history.csv'))sql",
                       -1, &insert, nullptr);
    const std::vector<BankRow> history = generate_bank_rows(profile_rows, 2018);
    for (std::size_t i = 0; i < history.size(); ++i) {
        const BankRow& row = history[i];
        const std::string id = "bench:" + std::to_string(i);
        // `id` dies at the end of each pass while the statement keeps its bindings, so SQLite is
        // told to make its own copy. The date and description point into `history`, which outlives
        // the statement, and can be bound without copying.
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, row.date.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, row.description.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, row.cents);
        sqlite3_bind_int64(insert, 5, categories[category_of(row)]);
        // Deals the rows out in turn: rows 0, 1 and 2 go to Checking, Savings and Card, and row 3
        // to Checking again.
        sqlite3_bind_int64(insert, 6, accounts[i % accounts.size()]);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(raw));
        }
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("commit: ") + sqlite3_errmsg(raw));
    }
    // Other charges than the history's: the same merchants and days, another seed.
    const std::string csv = bank_csv(generate_bank_rows(batch_rows, 7));
    // Writes the staged file straight into its table, without uploading it through the page. The
    // hash is taken from the same bytes that are stored, and the label names an account created
    // above.
    db->execute(
        "INSERT INTO staged_imports (token, filename, content, content_sha256, "
        "institution, account_label, created_at) VALUES (:t, 'bank.csv', :c, :s, '', "
        "'Checking', CURRENT_TIMESTAMP)",
        {{":t", STAGED_TOKEN}, {":c", Blob{csv}}, {":s", crypto::sha256_hex(csv)}});
    db->commit();
    std::printf("profile %zu rows, staged %zu rows (%.1f MB)\n", history.size(), batch_rows,
                static_cast<double>(csv.size()) / 1e6);
    return 0;
}

// Needs a profile made by `build`. The app is opened inside the sampled work, so its start-up and
// the first page count towards the peaks along with the approval.
int approve(const fs::path& dir) {
    std::string message;
    const MemoryPeaks peaks = sample_memory([&] {
        const auto app = open_app(dir);
        Browser browser(*app);
        browser.get("/imports");
        const auto page =
            browser.post("/imports", {{"action", "approve"}, {"staged_token", STAGED_TOKEN}});
        message = flashed(page.body);
    });
    // A refused approval also comes back as a page with a message, so the wording decides.
    // Throwing makes the child exit with 1 instead of reporting figures for an import that didn't
    // happen.
    if (message.rfind("Imported ", 0) != 0) throw std::runtime_error("approve: " + message);
    std::printf("%s; peaks: anonymous %.0f MB, database file mapped %.0f MB, live heap %.0f MB\n",
                message.substr(0, message.find("; automatically")).c_str(), peaks.anonymous_mb,
                peaks.file_mb, peaks.live_mb);
    return 0;
}

// Must run after `approve`, as it takes the newest batch in the profile and reads the undo journal
// stored for it.
int undo_state(const fs::path& dir) {
    const auto app = open_app(dir);
    const auto db = Db::open(dir / "finance.db");
    const std::int64_t batch = db->scalar("SELECT max(id) FROM import_batches").as_int();
    const std::int64_t journal_bytes =
        db->scalar("SELECT length(journal_json) FROM import_batch_undo WHERE batch_id = :b",
                   {{":b", batch}})
            .as_int();
    // The fastest of three runs is kept, which filters out a cold cache or a passing disturbance.
    // The start value only has to be larger than any real time, so the first run always replaces
    // it.
    double best_inspect = 1e9;
    nlohmann::json state;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        state = ledger::inspect_import_undo(*db, batch);
        best_inspect = std::min(best_inspect, seconds_since(start));
    }
    Browser browser(*app);
    double best_page = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        browser.get("/imports");
        best_page = std::min(best_page, seconds_since(start));
    }
    // The one-minute load is printed beside the times so that a reader can tell whether the
    // machine was busy. It stays 0 if the system can't supply it.
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("inspect %.3f s; page %.3f s; journal %.1f MB; machine load %.1f; %s\n",
                best_inspect, best_page, static_cast<double>(journal_bytes) / 1e6, load[0],
                state.dump().c_str());
    return 0;
}

// Prints the bare number and nothing else, because the parent feeds this output to `std::stod`.
// Resident memory isn't printed here; the parent takes it from the child's run.
int idle(const fs::path& dir) {
    const MemoryPeaks peaks = sample_memory([&] {
        const auto app = open_app(dir);
        Browser(*app).get("/imports");
    });
    std::printf("%.0f\n", peaks.live_mb);
    return 0;
}

// Prints two lines, the peak of the live heap and then what the page said, and the parent splits
// them at the first newline. The sampled work starts the app and loads the page just as `idle`
// does, so the difference between the two is down to the preview.
int preview(const fs::path& dir, const fs::path& file) {
    std::string said;
    const MemoryPeaks peaks = sample_memory([&] {
        const auto app = open_app(dir);
        Browser browser(*app);
        browser.get("/imports");
        const auto page =
            browser.post_file("/imports", {{"action", "preview"}, {"account", "Checking"}},
                              file.filename().string(), file);
        static const Regex read(R"re(\d+ row\(s\) read; \d+ skipped\.)re");
        const auto m = read.search(page.body);
        // A preview that worked gives its count, such as "12 row(s) read; 3 skipped."; a page
        // without one gives its flashed message, so a rejected file is reported, not treated as a
        // failure.
        said = m ? m->str(0) : flashed(page.body);
    });
    std::printf("%.0f\n%s\n", peaks.live_mb, said.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The parent.

std::size_t size_from_environment(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // The whole text has to be a number of at least 1. "100k" stops at the "k" and throws, as do
    // "0" and "-5".
    if (error != std::errc{} || stop != end || value < 1) {
        throw std::runtime_error(std::string(name) + " must be a whole number of rows.");
    }
    return value;
}

struct Step {
    ChildRun run;
    std::string said;
};

// Runs this executable again with `args` and returns its cost and its output without trailing
// newlines. All steps write to the same two files in `work`, so the output is read before the next
// step starts.
Step run_step(const fs::path& self, const fs::path& work, std::vector<std::string> args) {
    // Copied out before `args` is moved into the command on the next line. `args` must not be
    // empty.
    const std::string what = args.front();
    const ChildCommand command{self, std::move(args), {}, work / "stdout.txt", work / "stderr.txt"};
    const ChildRun run = run_checked(command, what);
    std::string said = read_text(command.stdout_path);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return {run, said};
}

// Hostile CSV files that fit the upload limit.
std::vector<std::pair<std::string, std::string>> hostile_files() {
    const std::string header = "Date,Merchant,Amount\n";
    std::vector<std::pair<std::string, std::string>> files;
    // A single line without any header: 12,400,000 separators make 12,400,001 empty cells.
    files.emplace_back("commas.csv", std::string(UPLOAD_ROOM, ','));
    // A valid three-column header takes 21 bytes, which leaves one row of 12,399,979 commas.
    files.emplace_back("header-then-commas.csv",
                       header + std::string(UPLOAD_ROOM - header.size(), ','));
    // Each quoted empty cell takes three bytes, so about 4.1 million of them fit in the one row
    // after the header.
    std::string quoted = header;
    while (quoted.size() + 3 <= UPLOAD_ROOM) quoted += "\"\",";
    files.emplace_back("quoted-empties.csv", quoted);
    files.emplace_back("blank-lines.csv", header + std::string(UPLOAD_ROOM - header.size(), '\n'));
    // One huge quoted description. Every four bytes hold a doubled quote that stands for a single
    // one, so the cell's text differs from the bytes in the file and can't be a plain slice of
    // them.
    std::string one_cell = header + "2024-01-02,\"";
    while (one_cell.size() + 4 <= UPLOAD_ROOM) one_cell += "a\"\"\x01";
    files.emplace_back("one-cell-to-copy.csv", one_cell + "\",-1.00\n");
    std::string rows = header;
    // Row 0 is "2024-01-01,M0,-1.10" and row 9 "2024-01-10,M9,-1.19". The longest row takes 22
    // bytes, so the check for 32 keeps the file within the limit, with more than 560,000 rows.
    // Day, merchant and cents repeat together every 63,000 rows, so the file also holds exact
    // duplicates.
    for (std::size_t i = 0; rows.size() + 32 <= UPLOAD_ROOM; ++i) {
        rows += "2024-01-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) +
                ",M" + std::to_string(i % 1000) + ",-1." + std::to_string(10 + i % 90) + "\n";
    }
    files.emplace_back("tiny-rows.csv", rows);
    return files;
}

/*
** One preview through the real server on a fresh profile: its resident memory once the imports
** page has been served (idle), and its highest resident memory while the file is previewed.
*/
struct ServedPreview {
    double idle_mb = 0;
    double peak_mb = 0;
    std::string said;
};

// Goes through the same steps as `preview`, but over HTTP against a server process. The file and
// the request are built in this process, so the server's figures cover only what it holds itself.
ServedPreview served_preview(const fs::path& app, const fs::path& data, const fs::path& file) {
    const int port = free_port();
    ServerProcess server(app, data, port);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(120));
    wait_until_serving(client, server.pid());
    const auto page = client.Get("/imports");
    if (!page || page->status != 200) throw std::runtime_error("served /imports failed");
    static const Regex token(R"re(name="csrf_token"\s+value="([^"]+)")re");
    const auto m = token.search(page->body);
    if (!m) throw std::runtime_error("served /imports has no form token");
    httplib::Headers headers;
    const std::string cookie = page->get_header_value("Set-Cookie");
    // Sends back only the name and value, the part before the first semicolon, together with the
    // token from the same page.
    headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));

    ServedPreview result;
    // Gives the server a moment to settle after the page before its idle memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    result.idle_mb = static_cast<double>(status_kib(server.pid(), "VmRSS")) / 1024.0;
    // VmHWM is a high-water mark that only rises, so without a reset a higher peak from start-up
    // or the first page could hide that of the preview.
    reset_peak_memory(server.pid());
    const httplib::MultipartFormDataItems items = {
        {"csrf_token", m->str(1), "", ""},
        {"action", "preview", "", ""},
        {"account", "Checking", "", ""},
        {"file", read_text(file), file.filename().string(), "text/csv"}};
    const auto shown = client.Post("/imports", headers, items);
    result.peak_mb = static_cast<double>(status_kib(server.pid(), "VmHWM")) / 1024.0;
    if (!shown) throw std::runtime_error("served preview got no answer");
    static const Regex read(R"re(\d+ row\(s\) read; \d+ skipped\.)re");
    const auto count = read.search(shown->body);
    result.said = count ? count->str(0) : flashed(shown->body);
    return result;
}

// Runs the steps strictly one after another. `approve` needs the file staged by `build`, and
// `undo-state` needs the batch made by `approve`, all in the same profile folder.
void run_benchmark(const fs::path& app) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const std::size_t profile_rows =
        size_from_environment("QUORVANTA_BENCH_PROFILE_ROWS", DEFAULT_PROFILE_ROWS);
    const std::size_t batch_rows =
        size_from_environment("QUORVANTA_BENCH_BATCH_ROWS", DEFAULT_BATCH_ROWS);
    const TempFolder work(fs::temp_directory_path(), "quorvanta-imports-bench");
    const fs::path profile = work.path() / "profile";
    fs::create_directory(profile);
    std::printf("imports: %zu-row profile, %zu-row approval\n", profile_rows, batch_rows);
    // Output to a pipe or file is held in a buffer, so each result is flushed to be visible before
    // the next long step.
    std::fflush(stdout);

    const Step built = run_step(
        self, work.path(),
        {"build", profile.string(), std::to_string(profile_rows), std::to_string(batch_rows)});
    std::printf("%-28s %7.1f s                 %s\n", "build profile", built.run.seconds,
                built.said.c_str());
    std::fflush(stdout);
    const Step approved = run_step(self, work.path(), {"approve", profile.string()});
    std::printf("%-28s %7.1f s  peak %6.0f MB  %s\n", "approve from the page", approved.run.seconds,
                approved.run.peak_mb, approved.said.c_str());
    std::fflush(stdout);
    const Step undo = run_step(self, work.path(), {"undo-state", profile.string()});
    std::printf("%-28s %7.1f s  peak %6.0f MB  %s\n", "undo state (best of 3)", undo.run.seconds,
                undo.run.peak_mb, undo.said.c_str());
    std::fflush(stdout);

    // The idle page and the in-process previews share this one folder, while each served preview
    // gets a data folder of its own.
    const fs::path fresh = work.path() / "fresh";
    fs::create_directory(fresh);
    const Step idle_page = run_step(self, work.path(), {"idle", fresh.string()});
    // The baseline that each preview's live heap is compared with. Peak resident memory has its
    // own baseline in `idle_page.run`.
    const double idle_live = std::stod(idle_page.said);
    std::printf("%-28s %7.2f s  peak %6.0f MB  live heap %4.0f MB\n", "idle page (fresh profile)",
                idle_page.run.seconds, idle_page.run.peak_mb, idle_live);
    for (const auto& [name, content] : hostile_files()) {
        const fs::path file = work.path() / name;
        write_text(file, content);
        const Step shown = run_step(self, work.path(), {"preview", fresh.string(), file.string()});
        const std::size_t newline = shown.said.find('\n');
        const double live = std::stod(shown.said.substr(0, newline));
        std::printf(
            "%-28s %7.2f s  peak %6.0f MB (+%.0f over idle)  live heap %4.0f MB (+%.0f)  "
            "%.1f MB file: %s\n",
            ("preview " + name).c_str(), shown.run.seconds, shown.run.peak_mb,
            shown.run.peak_mb - idle_page.run.peak_mb, live, live - idle_live,
            static_cast<double>(content.size()) / 1e6, shown.said.substr(newline + 1).c_str());
        const fs::path served_data = work.path() / ("served-" + name);
        fs::create_directory(served_data);
        const ServedPreview served = served_preview(app, served_data, file);
        std::printf("%-28s           peak %6.0f MB (+%.0f over the server's idle %.0f MB): %s\n",
                    ("  served " + name).c_str(), served.peak_mb, served.peak_mb - served.idle_mb,
                    served.idle_mb, served.said.c_str());
        std::fflush(stdout);
        // Data folder and file are removed after each case, so the disk holds only one hostile
        // file at a time.
        fs::remove_all(served_data);
        fs::remove(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "build") {
            // `std::stoul` throws on text that doesn't start with a number, and the handler below
            // turns that into a message and exit code 1.
            return build(args[1], std::stoul(args[2]), std::stoul(args[3]));
        }
        if (args.size() == 2 && args[0] == "approve") return approve(args[1]);
        if (args.size() == 2 && args[0] == "undo-state") return undo_state(args[1]);
        if (args.size() == 2 && args[0] == "idle") return idle(args[1]);
        if (args.size() == 3 && args[0] == "preview") return preview(args[1], args[2]);
        // Reached with an unknown step name or the wrong number of arguments, so a mistyped child
        // command doesn't start the whole benchmark.
        if (!args.empty()) throw std::runtime_error("usage: imports_bench (no arguments)");
        // No arguments are left at this point, so the options are given just the program name.
        run_benchmark(BenchOptions(1, argv).app());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imports_bench: %s\n", e.what());
        return 1;
    }
}
