/*
 * Starts the built command-line program as a real child process on a temporary data folder, then
 * checks its exit status, its two output streams and the rows it left in finance.db. start_app
 * spawns the child with its output going to files, finish waits for it and reads those files back,
 * and run_app joins the two for tests that need no hold on the running process. The data folder is
 * what carries state from one run to the next, so a test of repeated or related imports passes the
 * same folder each time. Rows are read through a separate database connection, so the checks see
 * what the child committed.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one; it stays when the
    // child was never started.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file byte for byte. A file that is missing or empty gives an empty string, so a
// child that printed nothing needs no special case.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A started `app` whose output goes to files of its own.
struct Started {
    // Set by posix_spawn. start_app hands out a Started only after the spawn succeeded, so callers
    // can signal and wait on this pid.
    pid_t pid = -1;
    // Must stay above the two paths: members are initialised in the order they are declared, and
    // both paths are built from this folder. It is apart from the data folder, so the captured
    // output never mixes with the files under test.
    TempDir capture;
    fs::path out_path = capture.path() / "stdout";
    fs::path err_path = capture.path() / "stderr";
};

/*
** Starts the built `app` with these arguments on the data folder, with an environment of its own
** (the data folder, a home inside it, and the sanitizer settings of this test run).
*/
std::unique_ptr<Started> start_app(const fs::path& data_dir, const std::vector<std::string>& args) {
    const char* binary = std::getenv("QUORVANTA_APP_BINARY");
    if (binary == nullptr) {
        // ADD_FAILURE marks the test as failed without leaving it, and the ASSERT macros cannot be
        // used in a function that returns a value. The null pointer is what tells the caller to
        // stop.
        ADD_FAILURE() << "QUORVANTA_APP_BINARY is not set";
        return nullptr;
    }
    std::vector<std::string> env = {"FINANCE_DATA_DIR=" + data_dir.string(),
                                    "HOME=" + data_dir.string(), "PATH=/usr/bin:/bin"};
    // A sanitizer variable that is not set is left out altogether instead of being passed on as
    // empty.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays borrow the buffers of the strings in argv and env, so neither vector may change
    // until posix_spawn has returned. Both need the closing null pointer, which is how the new
    // process finds their end.
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    // Made before the spawn, because the file actions need its two paths and posix_spawn writes
    // into its pid.
    auto started = std::make_unique<Started>();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output and standard error go to files and not to pipes, so a child that
    // prints a lot cannot block on a full pipe while the test sits in waitpid. What a killed child
    // had already written can still be read too.
    posix_spawn_file_actions_addopen(&actions, 1, started->out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, started->err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns the error number itself, with 0 for success. It does not search PATH, so
    // the binary has to be given as a path.
    const int spawned =
        posix_spawn(&started->pid, binary, &actions, nullptr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << binary;
        return nullptr;
    }
    return started;
}

/// Waits for the started `app`; status -1 when a signal ended it.
Outcome finish(Started& started) {
    int wait_status = 0;
    // The wait comes before the reading, so both files are complete. It also reaps the child,
    // after which the pid is no longer ours: call finish once for each start.
    waitpid(started.pid, &wait_status, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.out = slurp(started.out_path);
    outcome.err = slurp(started.err_path);
    return outcome;
}

// When the child could not be started, the failure is already recorded by start_app, and the
// default Outcome lets the calling test run on to its own checks.
Outcome run_app(const fs::path& data_dir, const std::vector<std::string>& args) {
    const auto started = start_app(data_dir, args);
    return started ? finish(*started) : Outcome{};
}

// The stream is a temporary, so it is flushed and closed at the end of its statement; the file is
// complete before its path reaches the child.
fs::path write_file(const fs::path& folder, const std::string& name, const std::string& text) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Returns the first value of any query that gives one integer. It opens a connection of its own
// for each call, so it sees committed rows only.
std::int64_t count(const fs::path& data_dir, const std::string& sql) {
    return Db::open(data_dir / "finance.db")->scalar(sql).as_int();
}

}  // namespace

TEST(ImportFileCommand, ADryRunPrintsTheParseSummaryAndAtMostTenWarningsAndWritesNothing) {
    const TempDir data;
    const TempDir files;
    // The header is row 1, the coffee shop row 2 and the blank line row 3. The twelve bad dates
    // are rows 4 to 15 and the book store is row 16. That makes 2 transactions, 1 + 12 = 13
    // skipped rows and 12 warnings.
    std::string csv = "Date,Description,Amount\n2024-03-01,Coffee Shop,-4.50\n,,\n";
    for (int day = 1; day <= 12; ++day)
        csv += "someday,Bad Row " + std::to_string(day) + ",-1.00\n";
    csv += "2024-03-02,Book Store,-12.00\n";
    const fs::path file = write_file(files.path(), "march.csv", csv);

    const Outcome run = run_app(data.path(), {"import-file", file.string(), "--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // One summary line, ten warnings and the closing count of the rest: 1 + 10 + 1 = 12.
    ASSERT_EQ(lines.size(), 12u) << run.out;
    EXPECT_EQ(lines[0],
              "Parsed 2 transactions; skipped 13 placeholders/empty rows; found 12 "
              "warnings.");
    EXPECT_EQ(lines[1], "Warning: Row 4: invalid date 'someday'");
    // The tenth warning is for row 4 + 9 = 13; the warnings for rows 14 and 15 are the "2 more" of
    // the last line.
    EXPECT_EQ(lines[10], "Warning: Row 13: invalid date 'someday'");
    EXPECT_EQ(lines[11], "...and 2 more warnings");
    // These queries need their tables, so a dry run still sets up the ledger; it is the rows of
    // the import that must be absent.
    EXPECT_EQ(count(data.path(), "SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(count(data.path(), "SELECT COUNT(*) FROM import_batches"), 0);
}

TEST(ImportFileCommand, AnImportPrintsItsCountersAndCommits) {
    const TempDir data;
    const TempDir files;
    // Two of the rows are identical on purpose. Within one file they count as two purchases, so
    // the first run imports 3 and not 2.
    const fs::path file =
        write_file(files.path(), "march.csv",
                   "Date,Description,Amount\n2024-03-01,Coffee Shop,-4.50\n"
                   "2024-03-01,Coffee Shop,-4.50\n2024-03-02,Book Store,-12.00\n");
    const std::vector<std::string> args = {"import-file", file.string(), "--institution",
                                           "ally",        "--account",   "Joint Checking"};

    const Outcome first = run_app(data.path(), args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "Parsed 3 transactions; skipped 0 placeholders/empty rows; found 0 warnings.\n"
              "Imported 3; merged 0; queued 0; ignored 0 duplicates; automatically resolved 0 "
              "transfer side(s).\n");
    // The same file again adds nothing: each of its 3 rows, the repeated one included, finds its
    // match from the first run.
    const Outcome second = run_app(data.path(), args);
    EXPECT_THAT(second.out, HasSubstr("Imported 0; merged 0; queued 0; ignored 3 duplicates;"));

    // The data folder started empty, so the join also shows that the import made the account named
    // by --account.
    EXPECT_EQ(count(data.path(),
                    "SELECT COUNT(*) FROM transactions t JOIN accounts a ON "
                    "a.id = t.account_id WHERE a.name = 'Joint Checking'"),
              3);
    // The second run is recorded as a batch of its own although it imported no rows.
    EXPECT_EQ(count(data.path(),
                    "SELECT COUNT(*) FROM import_batches WHERE filename = "
                    "'march.csv'"),
              2);
}

TEST(ImportFileCommand, AnImportKilledAtAnyMomentLeavesAllOfItsRowsOrNone) {
    const TempDir files;
    std::string csv = "Date,Description,Amount\n";
    constexpr int ROWS = 20000;
    for (int i = 0; i < ROWS; ++i) {
        // Keeps every date valid, with months 01 to 09 and days 10 to 19. For i = 19 the row is
        // 2024-02-19, "Store number 19", -20.25. The number in the description makes each row
        // distinct.
        csv += "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) +
               ",Store number " + std::to_string(i) + ",-" + std::to_string(1 + i % 500) + ".25\n";
    }
    const fs::path file = write_file(files.path(), "big.csv", csv);

    // From before the ledger opens to after the commit: the kill lands somewhere in between.
    for (const int after_ms : {0, 150, 400, 800, 1500, 3000}) {
        // A new folder for each delay, so what one killed run leaves behind cannot affect the
        // next.
        const TempDir data;
        const auto started =
            start_app(data.path(), {"import-file", file.string(), "--account", "Checking"});
        ASSERT_NE(started, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        // A child that has already finished keeps its pid until finish waits for it, so after a
        // long delay this signal reaches no other process and changes nothing.
        kill(started->pid, SIGKILL);
        // The status is not checked: it is -1 when the kill came in time and the child's own exit
        // status when it did not.
        const Outcome outcome = finish(*started);
        if (!fs::exists(data.path() / "finance.db")) continue;  // killed before the ledger existed

        // Opening the file lets SQLite discard a transaction the killed process left unfinished,
        // so the checks below see the state the next start would see.
        const auto db = Db::open(data.path() / "finance.db");
        EXPECT_EQ(db->scalar("PRAGMA integrity_check").as_text(), "ok") << "after " << after_ms;
        // Killed while the ledger was being set up: the set-up is all or nothing too.
        if (db->scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'import_batches'")
                .as_int() == 0) {
            continue;
        }
        const std::int64_t rows = db->scalar("SELECT COUNT(*) FROM transactions").as_int();
        const std::int64_t batches = db->scalar("SELECT COUNT(*) FROM import_batches").as_int();
        // Rows and batch are judged together, because rows without their batch, or a batch without
        // its rows, would be half an import. A slow or fast machine only changes which of the two
        // allowed results appears.
        EXPECT_TRUE((rows == 0 && batches == 0) || (rows == ROWS && batches == 1))
            << "after " << after_ms << " ms: " << rows << " rows, " << batches << " batches; "
            << outcome.err;
    }
}

TEST(ImportFileCommand, TransfersBetweenImportedAccountsArePairedAutomatically) {
    const TempDir data;
    const TempDir files;
    const fs::path checking = write_file(
        files.path(), "checking.csv",
        "Date,Description,Amount,Category\n2024-03-03,TRANSFER TO HYSA 1234,-500.00,Transfers\n");
    const fs::path savings = write_file(
        files.path(), "hysa.csv",
        "Date,Description,Amount,Category\n2024-03-05,TRANSFER FROM CHK HYSA,500.00,Transfers\n");
    const Outcome first =
        run_app(data.path(), {"import-file", checking.string(), "--account", "Checking"});
    // The other side of the transfer is not in the ledger yet, so nothing can be paired.
    EXPECT_THAT(first.out, HasSubstr("Imported 1; merged 0; queued 0; ignored 0 duplicates; "
                                     "automatically resolved 0 transfer side(s)."))
        << first.err;
    const Outcome second =
        run_app(data.path(), {"import-file", savings.string(), "--account", "HYSA"});
    // The counter is in sides and not pairs: the new deposit of 500.00 and the stored withdrawal
    // of two days earlier are both resolved, which makes 2.
    EXPECT_THAT(second.out, HasSubstr("Imported 1; merged 0; queued 0; ignored 0 duplicates; "
                                      "automatically resolved 2 transfer side(s)."))
        << second.err;
    EXPECT_EQ(count(data.path(), "SELECT COUNT(*) FROM transfer_group_members"), 2);
}

TEST(ImportFileCommand, AProfileLockedByAPageImportIsRefusedWithASentenceAndNothingWritten) {
    TestProfile profile;
    const TempDir files;
    const fs::path file = write_file(files.path(), "march.csv",
                                     "Date,Description,Amount\n2024-03-01,Coffee Shop,-4.50\n");
    // A page import holds the write lock for longer than the busy time-out.
    auto page_import = profile.db();
    // Takes SQLite's write lock at once instead of at the first write. The lock then lasts until
    // the rollback below.
    page_import->begin_immediate();
    page_import->execute("INSERT INTO accounts (name) VALUES ('Written by the page import')");

    // run_app returns only when the child has ended, so the lock is held for the child's whole
    // life. A rollback before this point would let the import through.
    const Outcome run =
        run_app(profile.data_dir(), {"import-file", file.string(), "--account", "Checking"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: Another import is running on this profile. Try again when it has "
              "finished.\n");
    page_import->rollback();
    EXPECT_EQ(count(profile.data_dir(), "SELECT COUNT(*) FROM import_batches"), 0);
    EXPECT_EQ(count(profile.data_dir(), "SELECT COUNT(*) FROM transactions"), 0);
}

TEST(ImportFileCommand, AnInstitutionWithoutOneClearAccountFailsBeforeTheFileIsRead) {
    TestProfile profile;
    {
        // Both names begin with "Discover", so "discover" fits two accounts and neither can be
        // chosen. The commit has to come before the child starts, since another process sees
        // committed rows only.
        auto db = profile.db();
        db->execute(
            "INSERT INTO accounts (name) VALUES ('Discover it Card'), ('Discover Savings')");
        db->commit();
    }
    const TempDir files;
    // Not a bank file at all: reading it would fail with the columns sentence instead.
    const fs::path file = write_file(files.path(), "card.csv", "nothing useful\n");
    const Outcome run =
        run_app(profile.data_dir(), {"import-file", file.string(), "--institution", "discover"});
    EXPECT_EQ(run.status, 1);
    // Not even the parse summary was printed, which fits a refusal before any parsing.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: Quorvanta could not identify one unique account for that institution. Pass "
              "--account with an existing account name.\n");
}

TEST(ImportFileCommand, RefusesWhatItCannotImport) {
    const TempDir data;
    const TempDir files;
    const fs::path notes = write_file(files.path(), "notes.txt", "hello\n");
    // A valid header with no rows, so the cases that use this file are refused for their options
    // and not for its columns.
    const fs::path csv = write_file(files.path(), "a.csv", "Date,Description,Amount\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Usage errors end with the usage status (see CommandLine below); a refused file with 1.
    const Case cases[] = {
        {{"import-file", files.path().string()}, "directory"},
        {{"import-file", (files.path() / "missing.csv").string()}, "does not exist"},
        {{"import-file", csv.string(), "--institution", "chase"}, "chase"},
        {{"import-file", csv.string(), "--institution", ""}, "--institution"},
    };
    for (const auto& c : cases) {
        const Outcome run = run_app(data.path(), c.args);
        // Only "not zero" is asked here, because the table may mix usage errors with refused
        // files, whose statuses differ.
        EXPECT_NE(run.status, 0) << "input: " << c.args.back();
        EXPECT_THAT(run.err, HasSubstr(c.message)) << "input: " << c.args.back();
    }
    // The file exists and can be read, so the refusal is about its type.
    const Outcome refused = run_app(data.path(), {"import-file", notes.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: Only .csv, .qfx, .qbo, .ofx, and .xlsx files are supported.\n");
}

TEST(LedgerCommands, CleanLedgerDryRunReportsAndKeepsNothingAndLinkDuplicateLinksOnePair) {
    TempDir dir;
    ASSERT_EQ(run_app(dir.path(), {"clean-ledger", "--dry-run"}).status, 0);  // makes the profile
    // The ids are read straight after each insert, because last_insert_rowid tells only of the
    // latest one. The two rows have the same amount, dates one day apart and names that differ
    // only in letter case.
    std::int64_t manual = 0;
    std::int64_t bank = 0;
    {
        auto db = Db::open(dir.path() / "finance.db");
        db->execute(R"sql(INSERT INTO transactions (posted_date, merchant, amount_cents, source)
                          VALUES ('2026-03-02', 'Corner Market', -4210, 'manual'))sql");
        manual = db->last_insert_rowid();
        db->execute(
            R"sql(INSERT INTO transactions (external_id, posted_date, merchant, amount_cents, source)
                          VALUES ('csv:1', '2026-03-03', 'CORNER MARKET', -4210, 'ally:march.csv'))sql");
        bank = db->last_insert_rowid();
        db->commit();
    }
    const Outcome dry = run_app(dir.path(), {"clean-ledger", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("Would link "));
    EXPECT_THAT(dry.out, HasSubstr("remaining imported rows from curated history."));
    {
        // Opened anew after the dry run; a row with duplicate_of_id set would mean that the
        // reported links had been stored.
        auto db = Db::open(dir.path() / "finance.db");
        EXPECT_EQ(db->scalar("SELECT count(*) FROM transactions WHERE duplicate_of_id IS NOT NULL")
                      .as_int(),
                  0);
    }

    // No transaction has the id 999, so this well-formed command fails with status 1 and not with
    // the usage status 2.
    const Outcome missing =
        run_app(dir.path(), {"link-duplicate", std::to_string(manual), "999", "--reason", "same"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("Error: "));
    const Outcome linked = run_app(dir.path(), {"link-duplicate", std::to_string(manual),
                                                std::to_string(bank), "--reason", "same purchase"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(linked.out, "Linked transaction #" + std::to_string(bank) + " to canonical #" +
                              std::to_string(manual) + ".\n");
    auto db = Db::open(dir.path() / "finance.db");
    // The link is stored on the duplicate and points to the canonical row, which is the first
    // argument of the command.
    EXPECT_EQ(db->scalar("SELECT duplicate_of_id FROM transactions WHERE id = :id", {{":id", bank}})
                  .as_int(),
              manual);
}

TEST(CommandLine, UsageErrorsExitTwoWithTheSentenceAndTheCommandsUsageOnStandardError) {
    const TempDir data;
    const TempDir files;
    const fs::path csv = write_file(files.path(), "a.csv", "Date,Description,Amount\n");
    struct Case {
        std::vector<std::string> args;
        std::string sentence;
        std::string usage;  ///< what follows the program name on the usage line
    };
    // Covers a value of the wrong type, a missing required option, a path that is a directory, an
    // unknown option and an unknown command. The last has no command to describe, so the general
    // usage line is expected.
    const Case cases[] = {
        {{"link-duplicate", "abc", "2", "--reason", "same"},
         "CANONICAL_ID",
         " link-duplicate [OPTIONS] CANONICAL_ID DUPLICATE_ID"},
        {{"link-duplicate", "1", "2"},
         "--reason is required",
         " link-duplicate [OPTIONS] CANONICAL_ID DUPLICATE_ID"},
        {{"configure-profile", "--name", "Test House"},
         "--owner is required",
         " configure-profile [OPTIONS]"},
        {{"import-file", files.path().string()}, "directory", " import-file [OPTIONS] PATH"},
        {{"import-file", csv.string(), "--bogus"}, "--bogus", " import-file [OPTIONS] PATH"},
        {{"bogus"}, "bogus", " [OPTIONS] [SUBCOMMAND]"},
    };
    for (const auto& c : cases) {
        const Outcome run = run_app(data.path(), c.args);
        EXPECT_EQ(run.status, 2) << "input: " << c.args.front() << " " << c.args.back();
        EXPECT_EQ(run.out, "") << "input: " << c.args.back();
        EXPECT_THAT(run.err, HasSubstr(c.sentence)) << "input: " << c.args.back();
        // The added line break pins the end of the usage line; without it a longer line that
        // merely starts this way would pass.
        EXPECT_THAT(run.err, HasSubstr(c.usage + "\n")) << "input: " << c.args.back();
    }
    // The refusal comes before start-up: no profile was made.
    EXPECT_FALSE(fs::exists(data.path() / "finance.db"));

    // Asking for help is no error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"import-file", "--help"}}) {
        // Help is the reverse of an error: the text goes to standard output and standard error
        // stays empty. Asking for it also lifts the need for import-file's PATH.
        const Outcome help = run_app(data.path(), args);
        EXPECT_EQ(help.status, 0) << "input: " << args.front();
        EXPECT_THAT(help.out, HasSubstr("Usage: ")) << "input: " << args.front();
        EXPECT_EQ(help.err, "") << "input: " << args.front();
    }
}
