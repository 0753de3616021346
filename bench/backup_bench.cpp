// A verified backup bundle of a large profile, against the plain copy an owner could make by
// hand: SQLite's own `.backup` followed by `zip` of the copy and the receipt files.
//
// Fills a fresh profile with generated transactions (100,000 by default) and receipt files with
// their rows (500 by default, 32 to 128 KiB each, as incompressible as photographs), then times
// the built `create_backup_bundle` (which also verifies the bundle and boots the restore smoke
// test on it), `create_backup_bundle --verify-only`, and the peer `sqlite3 .backup` plus
// `zip -6`, each as a child process with its own peak resident memory.
//
// Usage: backup_bench [--rows N] [--receipts N] [--tool PATH]
// (default tool: the one built beside this benchmark, build/<preset>/create_backup_bundle)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_profile.hpp"
#include "child_process.hpp"
#include "core/crypto.hpp"
#include "served_ledger.hpp"

namespace {

using namespace quorvanta;
using namespace quorvanta::bench;
namespace fs = std::filesystem;

struct Options {
    int rows = 100000;
    int receipts = 500;
    fs::path tool;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--rows" && value > 0) options.rows = value;
        if (name == "--receipts" && value >= 0) options.receipts = value;
        if (name == "--tool") options.tool = argv[i + 1];
    }
    if (options.tool.empty()) {
        options.tool =
            fs::canonical("/proc/self/exe").parent_path().parent_path() / "create_backup_bundle";
    }
    return options;
}

// Receipt files of pseudo-random bytes with their rows; returns the bytes written.
std::uintmax_t add_receipts(Db& db, const fs::path& folder, int count) {
    std::mt19937_64 random(20260305);
    std::uniform_int_distribution<std::size_t> size_pick(32 * 1024, 128 * 1024);
    std::uintmax_t total = 0;
    db.begin_immediate();
    for (int i = 0; i < count; ++i) {
        std::string bytes(size_pick(random), '\0');
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, bytes.size() - at));
        }
        const std::string digest = crypto::sha256_hex(bytes);
        const std::string name = digest.substr(0, 32) + ".jpg";
        write_text(folder / name, bytes);
        db.execute(
            "INSERT INTO receipts (file_path, file_sha256, original_filename) VALUES (:p, :s, :p)",
            {{":p", name}, {":s", digest}});
        total += bytes.size();
    }
    db.commit();
    return total;
}

void report(const char* what, const ChildRun& run) {
    std::printf("  %-52s %8.2f s %9.1f MB peak\n", what, run.seconds, run.peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        BenchProfile profile;
        const Config& config = profile.app().config();
        const fs::path database = config.path("DATABASE");
        const fs::path receipts = config.path("RECEIPT_DIR");
        std::uintmax_t receipt_bytes = 0;
        {
            auto db = profile.db();
            fill_ledger(*db, options.rows);
            receipt_bytes = add_receipts(*db, receipts, options.receipts);
            db->execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        TempFolder work(fs::temp_directory_path(), "quorvanta-backup-bench");
        const fs::path bundle = work.path() / "quorvanta_2026-03-05_14-07-09-123.zip";
        const auto command = [&](const fs::path& program, std::vector<std::string> args) {
            return ChildCommand{
                program, std::move(args), {}, work.path() / "out.txt", work.path() / "err.txt"};
        };
        std::printf("profile: %d transactions, %d receipt files (%.1f MB), database %.1f MB\n",
                    options.rows, options.receipts, static_cast<double>(receipt_bytes) / 1048576.0,
                    static_cast<double>(fs::file_size(database)) / 1048576.0);

        const ChildRun create = run_checked(
            command(options.tool,
                    {"--source", database.string(), "--receipts", receipts.string(), "--output",
                     bundle.string(), "--scratch-root", (work.path() / "scratch").string()}),
            "create_backup_bundle");
        report("create_backup_bundle (verify + smoke test)", create);
        const ChildRun verify =
            run_checked(command(options.tool, {"--verify-only", "--output", bundle.string()}),
                        "create_backup_bundle --verify-only");
        report("create_backup_bundle --verify-only", verify);
        const ChildRun smoke =
            run_checked(command(options.tool,
                                {"--verify-only", "--restore-smoke", "--output", bundle.string()}),
                        "create_backup_bundle --verify-only --restore-smoke");
        report("create_backup_bundle --verify-only --restore-smoke", smoke);
        std::printf("  bundle %.1f MB\n", static_cast<double>(fs::file_size(bundle)) / 1048576.0);

        const auto sqlite3 = find_program("sqlite3");
        const auto zip = find_program("zip");
        if (!sqlite3 || !zip) {
            std::printf("  peer: sqlite3 or zip is not installed (bash dev/setup bench)\n");
            return 0;
        }
        const fs::path peer = work.path() / "peer";
        fs::create_directories(peer);
        const ChildRun copy = run_checked(
            command(*sqlite3, {database.string(), ".backup " + (peer / "finance.db").string()}),
            "sqlite3 .backup");
        fs::create_symlink(receipts, peer / "receipts");
        // zip names members relative to its working folder (and follows the receipts link).
        const process::Result packed = process::run(
            {.program = *zip,
             .args = {"-q", "-6", "-r", (peer / "peer.zip").string(), "finance.db", "receipts"},
             .inherit = {"PATH", "HOME", "LANG"},
             .working_directory = peer});
        if (packed.exit_code != 0) throw std::runtime_error("zip failed: " + packed.errors);
        ChildRun zipped;
        zipped.seconds = packed.elapsed.count();
        zipped.peak_mb = static_cast<double>(packed.peak_memory_kib) / 1024.0;
        report("sqlite3 .backup", copy);
        report("zip -6", zipped);
        std::printf("  %-52s %8.2f s %9.1f MB peak\n", "peer total", copy.seconds + zipped.seconds,
                    std::max(copy.peak_mb, zipped.peak_mb));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backup_bench: %s\n", e.what());
        return 1;
    }
}
