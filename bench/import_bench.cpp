// Bank file import through the real `app` binary, against the physical floor and two peers.
//
// For 10,000 and 100,000 generated bank rows (bank_export.hpp), written once as a bank CSV and
// once as an OFX statement, it times `app import-file FILE --account Checking` into a fresh
// profile and then the same command into the same profile again (the re-import: every row is a
// known duplicate). On the same CSV it also times
//   - the floor: every row inserted into SQLite in one transaction with one prepared statement
//     (this executable re-run as `raw-insert`, so that its memory is its own);
//   - the ledger's own floor: every row inserted the same way into the `transactions` table of
//     a new profile, with its indexes, triggers and foreign keys (`schema-insert`);
//   - `ledger convert` into a fresh journal, then again with that journal loaded;
//   - `hledger import` into a fresh journal, then again into the same journal.
// A peer that is not installed is skipped. Every step is a child process of its own with fresh
// folders; each line shows the median wall time and the median peak resident memory over the
// runs, and what the step reported it did.
//
// Usage: bash bench/run import             (QUORVANTA_BENCH_RUNS=N overrides the 5 runs;
//                                          QUORVANTA_BENCH_MILLION=1 adds 1,000,000 rows)
//        import_bench raw-insert CSV DB     (the floor's child process)
//        import_bench schema-insert CSV DB  (the ledger floor's child process)

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/init_db.hpp"
#include "bank_export.hpp"
#include "child_process.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"

namespace {

using namespace quorvanta::bench;
namespace fs = std::filesystem;

constexpr std::size_t SIZES[] = {10000, 100000};
constexpr int DEFAULT_RUNS = 5;

// ---------------------------------------------------------------------------------------------
// The floor, in the child process: read the CSV, split it, insert every row.

std::int64_t whole_number(std::string_view digits, std::string_view amount) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        throw std::runtime_error("Not an amount with two decimals: " + std::string(amount));
    }
    return value;
}

// "-12.34" as -1234; the generated files always write two decimals.
std::int64_t parse_cents(std::string_view amount) {
    std::string_view text = amount;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || text.size() - dot != 3) {
        throw std::runtime_error("Not an amount with two decimals: " + std::string(amount));
    }
    const std::int64_t cents = whole_number(text.substr(0, dot), amount) * 100 +
                               whole_number(text.substr(dot + 1), amount);
    return negative ? -cents : cents;
}

struct CsvFields {
    std::string_view date;
    std::string_view description;
    std::string_view amount;
};

// The generated format only: the date before the first comma, the amount after the last, and
// the description between them, without its quotes.
CsvFields split_line(std::string_view line) {
    const std::size_t first = line.find(',');
    const std::size_t last = line.rfind(',');
    if (first == std::string_view::npos || first == last) {
        throw std::runtime_error("Not a Date,Description,Amount line: " + std::string(line));
    }
    std::string_view description = line.substr(first + 1, last - first - 1);
    if (description.size() >= 2 && description.front() == '"' && description.back() == '"') {
        description = description.substr(1, description.size() - 2);
    }
    return {line.substr(0, first), description, line.substr(last + 1)};
}

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

void execute(sqlite3* db, const char* sql) {
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
    check(db,
          sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_STATIC),
          "bind");
}

/// One generated CSV row: its line, its fields and how often that line has been seen so far.
struct CsvRow {
    std::string_view line;
    CsvFields fields;
    int occurrence = 0;
};

/// Hands every row after the header of the generated CSV `text` to `on_row`; returns the count.
template <class OnRow>
std::size_t each_csv_row(std::string_view text, const fs::path& csv_path, OnRow&& on_row) {
    const std::size_t header_end = text.find('\n');
    if (header_end == std::string_view::npos) {
        throw std::runtime_error(csv_path.string() + " holds no rows.");
    }
    std::unordered_map<std::string_view, int> seen;
    std::size_t rows = 0;
    for (std::size_t at = header_end + 1; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        on_row(CsvRow{line, split_line(line), ++seen[line]});
        ++rows;
    }
    return rows;
}

/*
** Inserts every row of the generated CSV at `csv_path` into a new database at `db_path`, in one
** transaction, keyed by the SHA-256 of its line. A line seen before (the same charge twice on a
** day) adds its occurrence number to the hashed text, as the row is still a row of its own.
** Prints "inserted N". Throws on any SQLite or format error.
*/
int raw_insert(const fs::path& csv_path, const fs::path& db_path) {
    const std::string text = read_text(csv_path);
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &opened,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection db(opened, sqlite3_close);
    if (rc != SQLITE_OK) throw std::runtime_error("Could not open " + db_path.string());
    execute(db.get(), "PRAGMA journal_mode = WAL");
    execute(db.get(),
            "CREATE TABLE rows (id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE, "
            "posted_date TEXT, description TEXT, amount_cents INTEGER)");
    execute(db.get(), "BEGIN IMMEDIATE");
    sqlite3_stmt* prepared = nullptr;
    check(db.get(),
          sqlite3_prepare_v2(db.get(),
                             "INSERT INTO rows (identity, posted_date, description, amount_cents) "
                             "VALUES (?1, ?2, ?3, ?4)",
                             -1, &prepared, nullptr),
          "prepare");
    Statement insert(prepared, sqlite3_finalize);

    const std::size_t inserted = each_csv_row(text, csv_path, [&](const CsvRow& row) {
        const std::string identity = quorvanta::crypto::sha256_hex(
            row.occurrence == 1 ? std::string(row.line)
                                : std::string(row.line) + "|" + std::to_string(row.occurrence));
        bind_text(db.get(), insert.get(), 1, identity);
        bind_text(db.get(), insert.get(), 2, row.fields.date);
        bind_text(db.get(), insert.get(), 3, row.fields.description);
        check(db.get(), sqlite3_bind_int64(insert.get(), 4, parse_cents(row.fields.amount)),
              "bind");
        check(db.get(), sqlite3_step(insert.get()), "insert");
        check(db.get(), sqlite3_reset(insert.get()), "reset");
    });
    insert.reset();
    execute(db.get(), "COMMIT");
    std::printf("inserted %zu\n", inserted);
    return 0;
}

/*
** Inserts every row of the generated CSV into the `transactions` table of a new profile at
** `db_path` (opened and set up as the app opens it), in one transaction with one prepared
** statement, with the columns an import writes. Prints "inserted N".
*/
int schema_insert(const fs::path& csv_path, const fs::path& db_path) {
    const std::string text = read_text(csv_path);
    const auto profile = quorvanta::Db::open(db_path);
    quorvanta::app::init_db(*profile, "Bench");
    profile->execute("INSERT INTO accounts (name) VALUES ('Checking')");
    const std::int64_t account = profile->last_insert_rowid();
    profile->commit();
    sqlite3* db = profile->handle();
    execute(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* prepared = nullptr;
    check(db,
          sqlite3_prepare_v2(db, R"sql(
              INSERT INTO transactions (
                  external_id, posted_date, merchant, raw_description, amount_cents, category_id,
                  account_id, notes, source, status, excluded_from_reports, reporting_kind,
                  duplicate_of_id, legacy_item_provenance)
              VALUES (?1, ?2, ?3, ?3, ?4, NULL, ?5, '', 'csv:bank.csv', 'cleared', 0, 'auto',
                      NULL, 0))sql",
                             -1, &prepared, nullptr),
          "prepare");
    Statement insert(prepared, sqlite3_finalize);

    const std::size_t inserted = each_csv_row(text, csv_path, [&](const CsvRow& row) {
        const std::string identity =
            "csv:" + quorvanta::crypto::sha256_hex(std::string(row.line) + "|" +
                                                   std::to_string(row.occurrence));
        bind_text(db, insert.get(), 1, identity);
        bind_text(db, insert.get(), 2, row.fields.date);
        bind_text(db, insert.get(), 3, row.fields.description);
        check(db, sqlite3_bind_int64(insert.get(), 4, parse_cents(row.fields.amount)), "bind");
        check(db, sqlite3_bind_int64(insert.get(), 5, account), "bind");
        check(db, sqlite3_step(insert.get()), "insert");
        check(db, sqlite3_reset(insert.get()), "reset");
    });
    insert.reset();
    execute(db, "COMMIT");
    std::printf("inserted %zu\n", inserted);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Measuring, in the parent process.

/// One step of one run: what it cost and what it said it did.
struct Outcome {
    ChildRun run;
    std::string note;
};

/// The medians of one step over all runs.
struct Case {
    std::string label;
    double seconds = 0;
    double peak_mb = 0;
    std::string note;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/*
** Runs `run_once` (one fresh folder each time) `runs` times; it returns one Outcome per label,
** in order. Returns the medians per label, with the last run's note.
*/
template <class RunOnce>
std::vector<Case> measure(const std::vector<std::string>& labels, int runs, const fs::path& work,
                          RunOnce&& run_once) {
    std::vector<std::vector<double>> seconds(labels.size()), peaks(labels.size());
    std::vector<std::string> notes(labels.size());
    for (int i = 0; i < runs; ++i) {
        TempFolder folder(work, "run");
        const std::vector<Outcome> outcomes = run_once(folder.path());
        for (std::size_t step = 0; step < labels.size(); ++step) {
            seconds[step].push_back(outcomes.at(step).run.seconds);
            peaks[step].push_back(outcomes.at(step).run.peak_mb);
            notes[step] = outcomes.at(step).note;
        }
    }
    std::vector<Case> cases;
    for (std::size_t step = 0; step < labels.size(); ++step) {
        cases.push_back({labels[step], median(seconds[step]), median(peaks[step]), notes[step]});
    }
    return cases;
}

/// The files of one size, and how the table names them.
struct Subject {
    std::string format;  ///< "csv" or "ofx"
    std::size_t rows = 0;
    fs::path file;
};

void print_case(const Subject& subject, const Case& c) {
    std::printf("%-4s %6zu  %-24s median %7.2f s  peak %6.0f MB  %9.0f rows/s  %s\n",
                subject.format.c_str(), subject.rows, c.label.c_str(), c.seconds, c.peak_mb,
                static_cast<double>(subject.rows) / c.seconds, c.note.c_str());
    std::fflush(stdout);
}

void print_ratio(const Subject& subject, const std::string& label, const Case& over,
                 const Case& under) {
    std::printf("%-4s %6zu  %-42s time %6.2fx  peak %6.2fx\n", subject.format.c_str(), subject.rows,
                label.c_str(), over.seconds / under.seconds, over.peak_mb / under.peak_mb);
    std::fflush(stdout);
}

std::vector<Case> print_all(const Subject& subject, std::vector<Case> cases) {
    for (const auto& c : cases) print_case(subject, c);
    return cases;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Journal entries (ledger and hledger alike) are the lines that start with their date.
std::size_t journal_entries(const fs::path& journal) {
    const std::string text = read_text(journal);
    std::size_t entries = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] >= '0' && text[at] <= '9') ++entries;
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return entries;
}

// The "Imported ...; ignored N duplicates" part of what `app import-file` printed.
std::string import_summary(const std::string& printed) {
    const std::string lines = "\n" + printed;
    const std::size_t line = lines.rfind("\nImported ");
    if (line == std::string::npos) {
        throw std::runtime_error("app import-file printed no \"Imported\" line: " +
                                 first_line(printed));
    }
    const std::string summary = first_line(lines.substr(line + 1));
    return summary.substr(0, summary.find("; automatically"));
}

ChildCommand command_in(const fs::path& folder, const fs::path& program,
                        std::vector<std::string> args, const fs::path& stdout_path) {
    return {program, std::move(args), {}, stdout_path, folder / "stderr.txt"};
}

std::vector<Case> measure_quorvanta(const fs::path& app, const Subject& subject, int runs,
                                    const fs::path& work) {
    return measure(
        {"quorvanta fresh", "quorvanta re-import"}, runs, work, [&](const fs::path& folder) {
            const fs::path profile = folder / "profile";
            fs::create_directory(profile);
            ChildCommand command = command_in(
                folder, app, {"import-file", subject.file.string(), "--account", "Checking"},
                folder / "stdout.txt");
            command.extra_env.push_back("FINANCE_DATA_DIR=" + profile.string());
            std::vector<Outcome> outcomes;
            for (int step = 0; step < 2; ++step) {
                const ChildRun run = run_checked(command, "app import-file");
                outcomes.push_back({run, import_summary(read_text(command.stdout_path))});
            }
            return outcomes;
        });
}

std::vector<Case> measure_floor(const fs::path& self, const std::string& mode,
                                const std::string& label, const Subject& subject, int runs,
                                const fs::path& work) {
    return measure({label}, runs, work, [&](const fs::path& folder) {
        const ChildCommand command =
            command_in(folder, self, {mode, subject.file.string(), (folder / "floor.db").string()},
                       folder / "stdout.txt");
        const ChildRun run = run_checked(command, mode);
        return std::vector<Outcome>{{run, first_line(read_text(command.stdout_path))}};
    });
}

std::vector<std::string> ledger_args(const fs::path& journal, const fs::path& csv) {
    std::vector<std::string> args{"-f", journal.string(), "convert", csv.string()};
    args.insert(args.end(), {"--input-date-format", "%Y-%m-%d", "--account", "Assets:Checking"});
    return args;
}

std::vector<Case> measure_ledger(const fs::path& ledger, const Subject& subject, int runs,
                                 const fs::path& work) {
    return measure(
        {"ledger convert fresh", "ledger convert re-import"}, runs, work,
        [&](const fs::path& folder) {
            const fs::path empty = folder / "empty.ledger";
            const fs::path journal = folder / "bank.ledger";
            const fs::path again = folder / "again.ledger";
            write_text(empty, "");
            const ChildRun fresh =
                run_checked(command_in(folder, ledger, ledger_args(empty, subject.file), journal),
                            "ledger convert");
            const ChildRun repeat =
                run_checked(command_in(folder, ledger, ledger_args(journal, subject.file), again),
                            "ledger convert");
            // ledger prints the rows it takes for new; what it leaves out it recognised as known.
            const std::size_t again_entries = journal_entries(again);
            return std::vector<Outcome>{
                {fresh, "wrote " + std::to_string(journal_entries(journal)) + " entries"},
                {repeat, "wrote " + std::to_string(again_entries) + " entries, left out " +
                             std::to_string(subject.rows - std::min(again_entries, subject.rows)) +
                             " as known"}};
        });
}

std::vector<Case> measure_hledger(const fs::path& hledger, const fs::path& rules,
                                  const Subject& subject, int runs, const fs::path& work) {
    return measure({"hledger import fresh", "hledger import re-import"}, runs, work,
                   [&](const fs::path& folder) {
                       // hledger remembers the newest date it imported beside the CSV; a fresh run
                       // forgets it.
                       fs::remove(subject.file.parent_path() /
                                  (".latest." + subject.file.filename().string()));
                       const fs::path journal = folder / "bank.journal";
                       write_text(journal, "");
                       const ChildCommand command =
                           command_in(folder, hledger,
                                      {"-f", journal.string(), "import", subject.file.string(),
                                       "--rules-file", rules.string()},
                                      folder / "stdout.txt");
                       std::vector<Outcome> outcomes;
                       std::size_t before = 0;
                       for (int step = 0; step < 2; ++step) {
                           const ChildRun run = run_checked(command, "hledger import");
                           const std::size_t after = journal_entries(journal);
                           outcomes.push_back(
                               {run, "journal +" + std::to_string(after - before) + " entries"});
                           before = after;
                       }
                       return outcomes;
                   });
}

/// A peer found on the PATH, with the version it reports.
struct Peer {
    std::string name;
    std::optional<fs::path> program;
};

Peer find_peer(const std::string& name, const fs::path& work) {
    Peer peer{name, find_program(name)};
    if (!peer.program) {
        std::printf("%s: not installed, skipped (bash dev/setup bench installs it)\n",
                    name.c_str());
        return peer;
    }
    const ChildCommand command =
        command_in(work, *peer.program, {"--version"}, work / "version.txt");
    run_checked(command, name + " --version");
    const std::string version = first_line(read_text(command.stdout_path));
    std::printf("%s: %s\n", name.c_str(), version.substr(0, version.find(',')).c_str());
    return peer;
}

// A peer that fails is reported on its own line so that the rest of a long run still counts.
template <class Measure>
std::optional<std::vector<Case>> peer_cases(const Peer& peer, const Subject& subject,
                                            Measure&& measure_peer) {
    if (!peer.program) return std::nullopt;
    try {
        return print_all(subject, measure_peer(*peer.program));
    } catch (const std::runtime_error& e) {
        std::printf("%-4s %6zu  %s failed, skipped: %s\n", subject.format.c_str(), subject.rows,
                    peer.name.c_str(), e.what());
        std::fflush(stdout);
        return std::nullopt;
    }
}

void compare_with_peer(const Subject& csv, const std::string& name,
                       const std::vector<Case>& quorvanta,
                       const std::optional<std::vector<Case>>& peer) {
    if (!peer) return;
    print_ratio(csv, "quorvanta fresh / " + name + " fresh", quorvanta[0], (*peer)[0]);
    print_ratio(csv, "quorvanta re-import / " + name + " re-import", quorvanta[1], (*peer)[1]);
}

/// Everything the runs share: the programs, the number of runs and the private work folder.
struct Bench {
    fs::path self;
    fs::path app;
    Peer ledger;
    Peer hledger;
    fs::path rules;
    int runs = DEFAULT_RUNS;
    fs::path work;
};

void bench_size(const Bench& bench, std::size_t size) {
    const std::vector<BankRow> rows = generate_bank_rows(size);
    const Subject csv{"csv", size, bench.work / ("bank-" + std::to_string(size) + ".csv")};
    const Subject ofx{"ofx", size, bench.work / ("bank-" + std::to_string(size) + ".ofx")};
    write_text(csv.file, bank_csv(rows));
    write_text(ofx.file, bank_ofx(rows));
    std::printf("\n%zu rows from %s to %s: csv %.1f MB, ofx %.1f MB\n", size,
                rows.front().date.c_str(), rows.back().date.c_str(),
                static_cast<double>(fs::file_size(csv.file)) / 1e6,
                static_cast<double>(fs::file_size(ofx.file)) / 1e6);
    std::fflush(stdout);

    const auto quorvanta_csv =
        print_all(csv, measure_quorvanta(bench.app, csv, bench.runs, bench.work));
    const auto quorvanta_ofx =
        print_all(ofx, measure_quorvanta(bench.app, ofx, bench.runs, bench.work));
    const auto raw = print_all(csv, measure_floor(bench.self, "raw-insert", "raw sqlite insert",
                                                  csv, bench.runs, bench.work));
    const auto schema =
        print_all(csv, measure_floor(bench.self, "schema-insert", "ledger schema insert", csv,
                                     bench.runs, bench.work));
    const auto ledger = peer_cases(bench.ledger, csv, [&](const fs::path& program) {
        return measure_ledger(program, csv, bench.runs, bench.work);
    });
    const auto hledger = peer_cases(bench.hledger, csv, [&](const fs::path& program) {
        return measure_hledger(program, bench.rules, csv, bench.runs, bench.work);
    });

    print_ratio(csv, "quorvanta fresh / raw sqlite insert", quorvanta_csv[0], raw[0]);
    print_ratio(csv, "quorvanta fresh / ledger schema insert", quorvanta_csv[0], schema[0]);
    print_ratio(csv, "ledger schema insert / raw sqlite insert", schema[0], raw[0]);
    print_ratio(csv, "quorvanta re-import / fresh", quorvanta_csv[1], quorvanta_csv[0]);
    print_ratio(ofx, "quorvanta fresh / raw sqlite insert (csv)", quorvanta_ofx[0], raw[0]);
    print_ratio(ofx, "quorvanta re-import / fresh", quorvanta_ofx[1], quorvanta_ofx[0]);
    compare_with_peer(csv, "ledger", quorvanta_csv, ledger);
    compare_with_peer(csv, "hledger", quorvanta_csv, hledger);
}

int runs_from_environment() {
    const char* text = std::getenv("QUORVANTA_BENCH_RUNS");
    if (text == nullptr || *text == '\0') return DEFAULT_RUNS;
    int runs = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, runs);
    if (error != std::errc{} || stop != end || runs < 1) {
        throw std::runtime_error(
            "QUORVANTA_BENCH_RUNS must be a whole number of runs, 1 or more, "
            "not \"" +
            std::string(text) + "\".");
    }
    return runs;
}

/*
** Generates the files in a private temporary folder, measures every case for every size and
** prints the table as it goes. Throws when the app is missing or a step of ours fails.
*/
void run_benchmark() {
    const TempFolder work(fs::temp_directory_path(), "quorvanta-import-bench");
    Bench bench;
    bench.self = fs::canonical("/proc/self/exe");
    bench.app = bench.self.parent_path().parent_path() / "app";
    if (!fs::exists(bench.app)) {
        throw std::runtime_error("No app at " + bench.app.string() + "; build the release preset.");
    }
    bench.runs = runs_from_environment();
    bench.work = work.path();
    std::printf("import: median of %d runs per case; app %s\n", bench.runs, bench.app.c_str());
    bench.ledger = find_peer("ledger", bench.work);
    bench.hledger = find_peer("hledger", bench.work);
    bench.rules = bench.work / "bank.rules";
    write_text(bench.rules,
               "skip 1\nfields date, description, amount\ndate-format %Y-%m-%d\n"
               "account1 assets:checking\n");
    for (const std::size_t size : SIZES) bench_size(bench, size);
    if (const char* million = std::getenv("QUORVANTA_BENCH_MILLION"); million && *million) {
        bench_size(bench, 1000000);
    } else {
        std::printf("\n(set QUORVANTA_BENCH_MILLION=1 for 1,000,000 rows too)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string_view(argv[1]) == "raw-insert")
            return raw_insert(argv[2], argv[3]);
        if (argc == 4 && std::string_view(argv[1]) == "schema-insert")
            return schema_insert(argv[2], argv[3]);
        if (argc != 1) throw std::runtime_error("usage: import_bench (no arguments)");
        run_benchmark();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "import_bench: %s\n", e.what());
        return 1;
    }
}
