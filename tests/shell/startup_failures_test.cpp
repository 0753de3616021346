#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/process.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The built `app` on this data folder, with a home inside it and a port of the system's choice.
process::Result run_app(const fs::path& data, const std::vector<std::string>& args) {
    const char* binary = std::getenv("QUORVANTA_APP_BINARY");
    if (binary == nullptr) throw std::runtime_error("QUORVANTA_APP_BINARY is not set");
    return process::run({.program = binary,
                         .args = args,
                         .inherit = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"},
                         .env = {{"FINANCE_DATA_DIR", data.string()},
                                 {"HOME", data.string()},
                                 {"FINANCE_PORT", "0"}},
                         .timeout = std::chrono::seconds(60)});
}

struct Fixture {
    const char* what;
    /// Makes the database file (or what stands in its place) in the data folder.
    std::function<void(const fs::path& data, const fs::path& database)> make;
    /// The sentence for the database at this path.
    std::function<std::string(const std::string& database)> sentence;
};

void a_folder_in_its_place(const fs::path&, const fs::path& database) {
    fs::create_directories(database);
}

void a_text_file(const fs::path&, const fs::path& database) {
    std::string text;
    while (text.size() < 8192) text += "Household budget notes, not a database.\n";
    std::ofstream(database, std::ios::binary) << text;
}

// A real profile whose first page, the schema's, is overwritten after the file header.
void a_damaged_profile(const fs::path& data, const fs::path& database) {
    ASSERT_EQ(run_app(data, {"clean-ledger", "--dry-run"}).exit_code, 0);
    std::string bytes = read_file(database);
    ASSERT_GT(bytes.size(), 4096u);
    for (std::size_t i = 100; i < 4096; ++i) bytes[i] = 'Z';
    std::ofstream(database, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// SQLite's own texts ("unable to open database file", "file is not a database", "database disk
// image is malformed") never reach the owner: the server and the commands stop with a sentence
// that names the file and what is wrong with it, exit 1, and leave the file as it was.
TEST(StartupFailures, AnUnusableProfileDatabaseStopsEveryStartWithASentenceOfOurs) {
    const Fixture fixtures[] = {
        {"not writable", a_folder_in_its_place,
         [](const std::string& name) {
             return "Quorvanta cannot open the profile database " + name +
                    " for writing: it must be a file this user can write, in a folder this user "
                    "can write.";
         }},
        {"not a profile", a_text_file,
         [](const std::string& name) {
             return name +
                    " is not a Quorvanta profile database; Quorvanta did not start and left it "
                    "untouched.";
         }},
        {"damaged", a_damaged_profile,
         [](const std::string& name) {
             return "The profile database " + name +
                    " is damaged; Quorvanta did not start and left it untouched.";
         }},
    };
    const std::vector<std::vector<std::string>> starts = {
        {},
        {"clean-ledger", "--dry-run"},
        {"configure-profile", "--name", "Home", "--owner", "Robin"},
    };
    for (const Fixture& fixture : fixtures) {
        const TempDir dir;
        const fs::path data = dir.path() / "data";
        const fs::path database = data / "finance.db";
        fs::create_directories(data);
        fixture.make(data, database);
        const std::string before = fs::is_regular_file(database) ? read_file(database) : "";
        for (const auto& args : starts) {
            const std::string start = args.empty() ? "app" : "app " + args[0];
            const process::Result run = run_app(data, args);
            EXPECT_FALSE(run.timed_out) << fixture.what << ", " << start << ": it served";
            EXPECT_EQ(run.exit_code, 1) << fixture.what << ", " << start;
            EXPECT_EQ(run.errors, fixture.sentence(database.string()) + "\n")
                << fixture.what << ", " << start;
            if (!before.empty()) {
                EXPECT_TRUE(read_file(database) == before)
                    << fixture.what << ", " << start << ": the file was changed";
            }
        }
    }
}
