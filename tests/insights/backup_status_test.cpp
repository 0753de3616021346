// The backup health card read from the status file and the backup log: its states, its ages
// against the stale limit, and files that are missing, damaged or half-written.

#include "insights/backup_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "core/clock.hpp"
#include "support/temp_dir.hpp"

using namespace quorvanta;
using namespace quorvanta::insights;

namespace {

// 2026-03-05 12:00:00 UTC.
const auto NOW = std::chrono::system_clock::from_time_t(1772712000);

// Each test gets a fresh object and with it its own folder. The clock is pinned so that ages come
// out exact, and released in TearDown so the fixed time does not carry over into other tests of
// the same process.
class BackupStatus : public ::testing::Test {
protected:
    void SetUp() override { clock::pin(NOW); }
    void TearDown() override { clock::pin(std::nullopt); }

    std::filesystem::path status_path() const { return dir_.path() / "status.json"; }
    std::filesystem::path log_path() const { return dir_.path() / "backup.log"; }
    // Binary mode keeps CR, LF and invalid bytes as given. The temporary stream closes at the end
    // of the statement, so the text is written out before card() reads it.
    void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    HealthCard card(double stale_hours = DEFAULT_BACKUP_STALE_HOURS) {
        return _read_backup_status(status_path(), log_path(), stale_hours);
    }

    TempDir dir_;
};

// ISO text with an offset for a moment `hours` before the pinned now.
std::string hours_ago_utc(int hours) { return clock::iso_utc(NOW - std::chrono::hours(hours)); }

// The same moment as local time without an offset, the way the backup script logs it.
std::string hours_ago_local(int hours) {
    const std::time_t moment =
        std::chrono::system_clock::to_time_t(NOW - std::chrono::hours(hours));
    std::tm local{};
    localtime_r(&moment, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST_F(BackupStatus, TheStatusFileGivesTheCardByStateAndAge) {
    struct Case {
        std::string status;
        const char* value;
        const char* state;
    };
    // The default limit lies between the age cases: 25 hours passes and 27 does not. Age does not
    // touch the other states: running stays Running after 300 hours, and error is Failed after
    // one. A missing state with a last success reads as Verified, a time that cannot be parsed
    // does not make the card stale, and a UTF-8 byte order mark before the JSON is skipped.
    const Case cases[] = {
        {R"({"state": "success", "last_success_at": ")" + hours_ago_utc(27) + R"("})", "Stale",
         "attention"},
        {R"({"state": "success", "last_success_at": ")" + hours_ago_utc(25) + R"("})", "Verified",
         "ok"},
        {R"({"state": "running", "last_success_at": ")" + hours_ago_utc(300) + R"("})", "Running",
         "neutral"},
        {R"({"state": "error", "last_success_at": ")" + hours_ago_utc(1) + R"("})", "Failed",
         "attention"},
        {R"({"last_success_at": ")" + hours_ago_utc(2) + R"("})", "Verified", "ok"},
        {R"({"state": "success", "last_success_at": "last night"})", "Verified", "ok"},
        {R"({"state": "not_configured", "message": "Set up a backup target"})", "Not configured",
         "neutral"},
        {"\xEF\xBB\xBF"
         R"({"state": "success", "message": "Copied"})",
         "Verified", "ok"},
    };
    for (const auto& c : cases) {
        write(status_path(), c.status);
        const HealthCard result = card();
        EXPECT_EQ(result.value, c.value) << c.status;
        EXPECT_EQ(result.state, c.state) << c.status;
        EXPECT_EQ(result.attention_count, std::string(c.state) == "attention" ? 1 : 0) << c.status;
        EXPECT_EQ(result.key, "backup");
        EXPECT_EQ(result.href, "/settings/recovery");
    }
}

// An age equal to the limit still passes: 26 hours is Verified at a limit of 26 and Stale at 25.5.
// The pinned clock makes that exact equality possible.
TEST_F(BackupStatus, TheStaleLimitIsStrictAndConfigurable) {
    write(status_path(),
          R"({"state": "success", "last_success_at": ")" + hours_ago_utc(26) + "\"}");
    EXPECT_EQ(card(26).value, "Verified");
    EXPECT_EQ(card(25.5).value, "Stale");
    // Without an offset the time is local time.
    write(status_path(),
          R"({"state": "success", "last_success_at": ")" + hours_ago_local(30) + "\"}");
    // Reading the text as UTC would shift the age by the zone's offset: five hours ahead of UTC,
    // 30 hours would look like 25 and pass the limit of 26.
    EXPECT_EQ(card(26).value, "Stale");
    EXPECT_EQ(card(48).value, "Verified");
}

TEST_F(BackupStatus, TheDetailNamesTheLastSuccessElseTheMessage) {
    // The time has no offset, so 2:10 is shown as written in whatever zone the test runs. The
    // message serves when no last success is given, and the stock text when neither is, even
    // though the file exists.
    write(status_path(), R"({"state": "success", "last_success_at": "2026-03-05T02:10:00",
                             "message": "ignored"})");
    EXPECT_EQ(card(48).detail, "Last success Mar 5, 2026 \u00b7 2:10 AM");
    write(status_path(), R"({"state": "error", "message": "Target unreachable"})");
    EXPECT_EQ(card().detail, "Target unreachable");
    write(status_path(), R"({"state": "running"})");
    EXPECT_EQ(card().detail, "No backup status file found");
}

TEST_F(BackupStatus, WithoutFilesTheBackupIsNotConfigured) {
    const HealthCard none = card();
    EXPECT_EQ(none.value, "Not configured");
    EXPECT_EQ(none.state, "neutral");
    EXPECT_EQ(none.detail, "No backup status file found");
    EXPECT_EQ(none.attention_count, 0);
    // A folder where the files should be counts as no file.
    std::filesystem::create_directory(status_path());
    std::filesystem::create_directory(log_path());
    EXPECT_EQ(card().value, "Not configured");
}

TEST_F(BackupStatus, TheLogSpeaksWhenTheStatusFileSaysNothing) {
    const std::string failed = "[2026-03-05 02:00:09] [ERROR] === Backup failed ===\n";
    const std::string succeeded = "[2026-03-05 02:10:00] [INFO] Backup completed successfully\n";
    struct Case {
        const char* name;
        std::string status;  // "-" writes no status file
        std::string log;
        const char* value;
        const char* detail;
    };
    // The log decides when the status file is absent, cannot be parsed, is empty or holds no
    // object, and its last counting line wins. Equals signs are trimmed from the ends of a
    // message, so "=== Backup failed ===" becomes "Backup failed"; in the case with bad bytes the
    // leading ones stay, because a replacement character stands before them. The lines that do not
    // count come after the failure, so a success taken from among them would turn the card to
    // Verified.
    const Case cases[] = {
        {"error last", "-", succeeded + failed, "Failed", "Backup failed"},
        {"success after the error", "-", failed + succeeded, "Verified",
         "Last success Mar 5, 2026 \u00b7 2:10 AM"},
        {"half-written status", R"({"state": "succ)", failed, "Failed", "Backup failed"},
        {"empty object", "{}", succeeded, "Verified", "Last success Mar 5, 2026 \u00b7 2:10 AM"},
        {"not an object", "[1, 2]", failed, "Failed", "Backup failed"},
        {"lines that do not count", "-",
         failed + "[2026-03-05 03:00:00] [warn] completed successfully\n"
                  "[2026-03-05 03:00:01] [INFO]  \n"
                  "2026-03-05 03:00:02 [INFO] Backup completed successfully\n"
                  " [2026-03-05 03:00:03] [INFO] Backup completed successfully\n"
                  "[2026-03-05 03:00:04] [ERROR]\n",
         "Failed", "Backup failed"},
        {"line breaks of every kind and bad bytes", "-",
         "[2026-03-05 02:00:09] [ERROR] \xff=== Disk \xfe full ===\r\n\r\n"
         "[2026-03-05 02:00:10] [INFO] retrying\r",
         "Failed", "\xEF\xBF\xBD=== Disk \xEF\xBF\xBD full"},
        {"no counting line", "-", "backup started\n", "Not configured",
         "No backup status file found"},
    };
    // The time of the success line is local time; the pinned now is a few hours later.
    for (const auto& c : cases) {
        // Clears what the case before left, since a case with "-" writes nothing; removing an
        // absent file is no error.
        std::filesystem::remove(status_path());
        if (c.status != "-") write(status_path(), c.status);
        write(log_path(), c.log);
        // A limit of 8,760 hours keeps the success cases from turning Stale whatever the local
        // time zone.
        const HealthCard result = card(24 * 365);
        EXPECT_EQ(result.value, c.value) << c.name;
        EXPECT_EQ(result.detail, c.detail) << c.name;
    }
}

TEST_F(BackupStatus, ALongLogIsWalkedBackToItsLastVerdict) {
    // The verdict sits before far more than one read chunk of other lines, with CR LF breaks.
    std::string log = "[2026-03-04 02:00:00] [INFO] Backup completed successfully\r\n";
    // Adds 20,000 lines of 43 bytes, about 860,000 in all, dated a day later, so the Mar 4 in the
    // detail can come from the first line alone.
    for (int i = 0; i < 20000; ++i) log += "[2026-03-05 02:00:00] [INFO] copying part\r\n";
    write(log_path(), log);
    const HealthCard result = card(24 * 365);
    EXPECT_EQ(result.value, "Verified");
    EXPECT_EQ(result.detail, "Last success Mar 4, 2026 \u00b7 2:00 AM");
    // The record's message is a set text, not the words of the log line.
    EXPECT_EQ(backup_status_record("", log_path())["message"], "Verified backup completed");
}

}  // namespace
