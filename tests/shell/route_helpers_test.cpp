/*
 * Checks the shell's small route helpers: return-address filters, a whole-number parser, the
 * report-year choice and two file-system calls that swallow failures. Most tests walk a table of
 * inputs and expected results. The report-year and unlink tests change state shared by the whole
 * process, namely the clock, TZ and the buffer of std::cerr, so their closing lines must run
 * before another test relies on it.
 */
#include "shell/route_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/clock.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
namespace fs = std::filesystem;

// Blanks at the ends are trimmed before the check, so a trailing newline passes while the tab
// inside "/a\tb" empties the result. U+0085 counts as a control character, but an accented letter
// is kept.
TEST(RouteHelpers, SafeReturnToKeepsOnlyLocalPaths) {
    // The explicit length 4 keeps the NUL in "/a\0b"; built from the plain literal, the string
    // would stop at "/a".
    const std::pair<std::string, std::string> cases[] = {
        {"/transactions", "/transactions"},
        {"  /transactions?account=3&month=2026-03#row-4 \n",
         "/transactions?account=3&month=2026-03#row-4"},
        {"/", "/"},
        {"", ""},
        {"   ", ""},
        {"transactions", ""},
        {"https://example.com/", ""},
        {"javascript:alert(1)", ""},
        {"//example.com/", ""},
        {"/\\example.com", ""},
        {"/a\\b", ""},
        {"/a\tb", ""},
        {std::string("/a\0b", 4), ""},
        {"/a\x7f", ""},
        {"/a\u0085b", ""},
        {"/caf\u00e9", "/caf\u00e9"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(safe_return_to(input), expected) << "input: " << input;
    }
}

TEST(RouteHelpers, SafeReturnUrlTakesTheFieldAsSentOrTheDefault) {
    EXPECT_EQ(safe_return_url("/imports?page=2", "/transactions"), "/imports?page=2");
    EXPECT_EQ(safe_return_url(std::nullopt, "/transactions"), "/transactions");
    EXPECT_EQ(safe_return_url("//evil.example", "/transactions"), "/transactions");
    EXPECT_EQ(safe_return_url(" /imports", "/transactions"), "/transactions")
        << "the field is used as sent, not trimmed";
}

TEST(RouteHelpers, ParsesWholeNumbersTheWayFormsSendThem) {
    // A single underscore between digits is skipped, so "2_026" gives 2026. One past INT64_MAX
    // gives no value instead of wrapping.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2026", 2026},
        {" 2026\t", 2026},
        {"+7", 7},
        {"-7", -7},
        {"2_026", 2026},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"2026.0", std::nullopt},
        {"20 26", std::nullopt},
        {"_2026", std::nullopt},
        {"2026_", std::nullopt},
        {"20__26", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(parse_whole_number(input), expected) << "input: " << input;
    }
}

TEST(RouteHelpers, ReportYearFallsBackToTheCurrentLocalYear) {
    // A moment that is already 2031 in UTC but still 2030 on this computer.
    setenv("TZ", "EST5", 1);
    tzset();
    std::tm at{};
    at.tm_year = 2031 - 1900;
    at.tm_mon = 0;
    at.tm_mday = 1;
    at.tm_hour = 2;  // 02:00 UTC is 21:00 on 31 December 2030 in EST
    // timegm reads the fields as UTC whatever TZ says. mktime would take 02:00 as EST, which is
    // already 2031 locally, and the fallback could no longer be told from the UTC year.
    clock::pin(std::chrono::system_clock::from_time_t(timegm(&at)));
    // 2000 and 2100 are inclusive bounds; their outer neighbours fall back.
    const std::pair<std::optional<std::string_view>, int> cases[] = {
        {"2024", 2024}, {"2000", 2000}, {"2100", 2100}, {" 2024 ", 2024}, {std::nullopt, 2030},
        {"", 2030},     {"1999", 2030}, {"2101", 2030}, {"twenty", 2030}, {"2024.5", 2030},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(selected_report_year(input), expected) << "input: " << input.value_or("<none>");
    }
    clock::pin(std::nullopt);
    unsetenv("TZ");
    tzset();
}

TEST(RouteHelpers, BestEffortUnlinkRemovesAndLogsOnlyTheFileName) {
    TempDir dir;
    const fs::path file = dir.path() / "upload.tmp";
    std::ofstream(file) << "x";

    std::ostringstream log;
    auto* old = std::cerr.rdbuf(log.rdbuf());
    best_effort_unlink(file);
    best_effort_unlink(dir.path() / "never-existed.tmp");
    const fs::path busy = dir.path() / "busy";
    fs::create_directories(busy / "child");  // a non-empty folder cannot be removed
    best_effort_unlink(busy);
    // The old buffer goes back before log is destroyed, or std::cerr would write through a
    // dangling pointer.
    std::cerr.rdbuf(old);

    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(busy));
    const std::string text = log.str();
    EXPECT_EQ(text.rfind("Could not remove temporary file busy: ", 0), 0u) << text;
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos) << "folder leaked: " << text;
    // One line in all, from the busy folder: removing the absent file logs nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(RouteHelpers, FsyncDirectoryIgnoresEveryFailure) {
    TempDir dir;
    fsync_directory(dir.path());
    fsync_directory(dir.path() / "missing");
    std::ofstream(dir.path() / "file") << "x";
    fsync_directory(dir.path() / "file");  // not a folder
    SUCCEED();
}
