// The recovery page, the backup download and backup-now through the whole request policy: the
// listing and inspection, the refusals of selectors, ranges, remote callers and the restore
// drain, and the return addresses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup_inspection.hpp"
#include "backup/local_backup.hpp"
#include "backup/local_backups.hpp"
#include "backup/restore/queued_restore.hpp"
#include "backup_fixture.hpp"
#include "web/http.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The entity &amp; is spelled out because the text is matched against the escaped HTML body. Five
// different refusals are held to this one sentence, so the answer does not say which reason
// applied.
constexpr const char* GONE =
    "This backup is no longer available. Refresh Backup &amp; recovery and choose a saved backup.";
// Counts as the owner only together with remote_access(): the login is the one in its allowed
// users, and the request must also come from its proxy address.
const web::Headers AS_REMOTE_OWNER = {{"Tailscale-User-Login", "owner@example.com"}};

nlohmann::json remote_access() {
    return {{"TAILSCALE_SERVE_ENABLED", true},
            {"TAILSCALE_TRUSTED_PROXY_IP", "100.64.0.1"},
            {"TAILSCALE_ALLOWED_USERS", {"owner@example.com"}}};
}

// The selector is encoded because it holds a colon, and in some cases slashes, and has to arrive
// as one query value.
std::string download_address(const std::string& selector) {
    return "/settings/recovery/backups/download?backup=" + web::url_encode(selector);
}

// A profile with one receipt and one verified local backup of it.
class RecoveryPage : public ::testing::Test {
protected:
    // The receipt goes in before the backup so that the bundle contains it. The backup is made by
    // a direct call, so the page tests start from a bundle that owes nothing to the web route.
    void SetUp() override {
        live.add_receipt("kept.jpg", "kept receipt");
        const nlohmann::json made = backup::create_local_backup(live.config(), services());
        filename = made["filename"].get<std::string>();
        // A selector is a source, a colon and a file name. The tests below change one part at a
        // time: another source with this name, or this source with another name.
        selector = "verified:" + filename;
        // Read once from disk here, so the download test compares the response with the file
        // itself.
        bytes = read_bytes(made["path"].get<std::string>());
    }

    // GoogleTest builds a new fixture for each test, so every test on it starts with its own
    // profile and exactly one backup.
    ReceiptProfile live;
    std::string filename, selector, bytes;
};

TEST_F(RecoveryPage, ListsTheBackupsAndInspectsTheSelectedOne) {
    auto client = live.profile().client();
    auto page = client.get("/settings/recovery");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(filename));
    EXPECT_THAT(page.body, HasSubstr("Verified local"));
    // Without a backup parameter nothing is preselected, even when the list has a single entry.
    EXPECT_THAT(page.body, Not(HasSubstr("id=\"selected-backup\"")));

    // The spaces around the selector check that it is trimmed before lookup; unencoded they would
    // not survive in the address.
    page = client.get("/settings/recovery?backup=" + web::url_encode(" " + selector + " "));
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"selected-backup\""));
    // The expected digest comes from inspecting the same selector directly, so the page has to
    // show what the inspection found and not a value fixed in the test.
    EXPECT_THAT(page.body, HasSubstr(backup::inspect_backup(live.config(), services(), selector,
                                                            /*smoke_test=*/false)["sha256"]
                                         .get<std::string>()));
    EXPECT_THAT(page.body, HasSubstr("Queue restore"));
}

TEST_F(RecoveryPage, ASelectorThatFailsIsShownBesideTheList) {
    auto client = live.profile().client();
    fs::create_directories(live.config().path("BACKUP_RESTORE_INBOX_DIR"));
    // This file has a well-formed backup name but unreadable contents. It gets past the checks on
    // source and name and fails only when opened as an archive.
    write_bytes(live.config().path("BACKUP_RESTORE_INBOX_DIR") / filename, "not a zip");
    // The cases fail at successive stages: a name that climbs out of the folder, an unknown
    // source, a name of the wrong pattern, a proper name with no file, and a file that is no ZIP.
    const std::pair<std::string, std::string> cases[] = {
        {"verified:../x.zip", "Choose a listed Quorvanta backup."},
        {"elsewhere:" + filename, "Choose a listed Quorvanta backup."},
        {"verified:Quorvanta_2026.zip",
         "The selected file is not a recognized Quorvanta backup "
         "name."},
        {"verified:quorvanta_2020-01-01_00-00-00-000.zip",
         "The selected backup is no longer available."},
        {"inbox:" + filename, "Backup is not a readable ZIP archive"},
    };
    for (const auto& [wanted, sentence] : cases) {
        const auto page = client.get("/settings/recovery?backup=" + web::url_encode(wanted));
        // A bad selector is an error within the page, not a failed request, so the status stays
        // 200 and the owner can choose again.
        EXPECT_EQ(page.status, 200) << wanted;
        EXPECT_THAT(page.body, HasSubstr("inspection-error")) << wanted;
        EXPECT_THAT(page.body, HasSubstr(sentence)) << wanted;
        // The restore button must be missing here, since there is no inspected backup it could act
        // on.
        EXPECT_THAT(page.body, Not(HasSubstr("Queue restore"))) << wanted;
        EXPECT_THAT(page.body, HasSubstr(filename)) << "the list stays: " << wanted;
    }
}

TEST_F(RecoveryPage, AReturnAddressIsKeptOnlyWhenItIsLocal) {
    auto client = live.profile().client();
    // A browser reads a leading // as another host and treats a backslash like a slash, so
    // /\elsewhere.example would also leave the site. The last case shows that a backslash further
    // along is refused too.
    const std::pair<const char*, bool> cases[] = {
        {"/accounts?view=accounts", true},
        {"//elsewhere.example", false},
        {"/\\elsewhere.example", false},
        {"https://elsewhere.example/", false},
        {"/a\\b", false},
    };
    for (const auto& [target, kept] : cases) {
        const auto page = client.get("/settings/recovery?return_to=" + web::url_encode(target));
        const std::string link = "<a href=\"" + std::string(target) + "\">Back</a>";
        EXPECT_EQ(page.body.find(link) != std::string::npos, kept) << target;
        // The first check looks for the exact link, this one for a Back link to whatever address.
        // For a refused target both must fail, so a cleaned-up or default address in its place
        // would not pass.
        EXPECT_EQ(page.body.find("\">Back</a>") != std::string::npos, kept) << target;
    }
}

TEST_F(RecoveryPage, DownloadsTheWholeBundleOrARange) {
    auto client = live.profile().client();
    auto res = client.get(download_address(selector));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body, bytes);
    EXPECT_EQ(res.header("Content-Type"), "application/zip");
    EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"" + filename + "\"");
    // The bundle holds the owner's receipts and database, so neither the full answer nor the
    // partial one below may be kept by a cache.
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_FALSE(res.has_header("ETag"));

    // Both ends of a byte range are inclusive: 0-3 is four bytes, hence substr(0, 4), and
    // Content-Range repeats 0-3 followed by the full size.
    res = client.get(download_address(selector), {{"Range", "bytes=0-3"}});
    EXPECT_EQ(res.status, 206);
    EXPECT_EQ(res.body, bytes.substr(0, 4));
    EXPECT_EQ(res.header("Content-Range"), "bytes 0-3/" + std::to_string(bytes.size()));
    EXPECT_EQ(res.header("Cache-Control"), "no-store");

    // Offsets run from 0 to size - 1, so a range starting at size begins one past the last byte.
    // That gives 416, with the real size after the asterisk.
    res = client.get(download_address(selector),
                     {{"Range", "bytes=" + std::to_string(bytes.size()) + "-"}});
    EXPECT_EQ(res.status, 416);
    EXPECT_EQ(res.header("Content-Range"), "bytes */" + std::to_string(bytes.size()));
}

TEST_F(RecoveryPage, UnlistedQueuedOrMissingBundlesAnswerOneNotFound) {
    {
        // The inner block drops the database handle before the client sends its requests.
        auto db = live.profile().db();
        backup::queue_restore(*db, live.config(), services(), selector);
    }
    // The queued copy gets its selector when it is queued, so the test reads it back from the
    // request file.
    const auto queued =
        backup::read_backup_state_file(live.config().path("RESTORE_REQUEST_PATH"))["selector"]
            .get<std::string>();
    // Stops the test if the request names some other source, since the 404 below would then prove
    // nothing about queued copies.
    ASSERT_TRUE(queued.starts_with("queued:")) << queued;
    auto client = live.profile().client();
    // The queued copy is inspected on the page but never downloaded.
    EXPECT_THAT(client.get("/settings/recovery?backup=" + web::url_encode(queued)).body,
                HasSubstr("Queued recovery copy"));
    for (const std::string& wanted : {queued, std::string("verified:../x.zip"),
                                      std::string("verified:quorvanta_2020-01-01_00-"
                                                  "00-00-000.zip"),
                                      std::string(""), std::string("pending")}) {
        const auto res = client.get(download_address(wanted));
        EXPECT_EQ(res.status, 404) << wanted;
        EXPECT_THAT(res.body, HasSubstr(GONE)) << wanted;
    }
}

// Uses its own profile instead of the fixture, because the remote access settings have to be there
// when the profile is built.
TEST(RecoveryPageRemote, SeesThePageButDownloadsAndCreatesNothing) {
    TestProfile profile(remote_access());
    const nlohmann::json made = backup::create_local_backup(profile.app().config(), services());
    const std::string selector = "verified:" + made["filename"].get<std::string>();
    auto client = profile.client();
    // Matches TAILSCALE_TRUSTED_PROXY_IP, which lets the login header stand for the owner. The 200
    // below shows that the caller is let in, so the later refusals are about being remote.
    client.remote_addr = "100.64.0.1";

    auto page = client.get("/settings/recovery", AS_REMOTE_OWNER);
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr(made["filename"].get<std::string>()));
    EXPECT_THAT(page.body, Not(HasSubstr("Back up now")));
    EXPECT_THAT(page.body, Not(HasSubstr("/settings/recovery/backups/download")));

    // No portable bundle is created here, yet its download answers 403 and not 404: a remote
    // caller is turned away without learning whether the file exists.
    const std::pair<std::string, const char*> refused[] = {
        {selector, "A backup can be downloaded only from the owner&apos;s local computer."},
        {"portable:quorvanta_2026-01-01_00-00-00-000.zip",
         "A decrypted portable profile can be downloaded only from the owner&apos;s local "
         "computer."},
    };
    for (const auto& [wanted, sentence] : refused) {
        const auto res = client.get(download_address(wanted), AS_REMOTE_OWNER);
        EXPECT_EQ(res.status, 403) << wanted;
        EXPECT_THAT(res.body, HasSubstr(sentence)) << wanted;
        // PK are the first two bytes of a ZIP file, so a refusal that still carried the bundle
        // would be caught.
        EXPECT_THAT(res.body, Not(HasSubstr("PK"))) << wanted;
    }

    web::Headers post_headers = AS_REMOTE_OWNER;
    // The token is valid, so the 403 comes from where the request was made and not from a failed
    // CSRF check.
    post_headers.emplace("X-CSRF-Token", client.csrf_token());
    const auto res = client.post("/settings/recovery/backups", {}, post_headers, false);
    EXPECT_EQ(res.status, 403);
    EXPECT_THAT(res.body,
                HasSubstr("A backup can be created only from the owner&apos;s local computer."));
    // The one bundle is the one made at the start of the test; the refused post added none.
    EXPECT_EQ(folder_names(profile.app().config().path("BACKUP_VERIFIED_LOCAL_DIR")).size(), 1u);
}

TEST_F(RecoveryPage, BackupNowCreatesAListedBundleAndGoesBackWhereItMay) {
    auto client = live.profile().client();
    client.get("/settings/recovery");
    const fs::path folder = live.config().path("BACKUP_VERIFIED_LOCAL_DIR");

    auto res = client.post("/settings/recovery/backups",
                           {{"return_to", "/settings/recovery#local-backups"}});
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/settings/recovery#local-backups");
    const std::vector<std::string> names = folder_names(folder);
    // The next line reads names[0] and names[1], so the count has to be certain first.
    ASSERT_EQ(names.size(), 2u);
    // Takes whichever name is not the fixture's, so the order of the folder listing does not
    // matter.
    const std::string created = names[0] == filename ? names[1] : names[0];
    // The message is flashed, so it appears on the page the redirect leads to and not in the 302
    // itself.
    const auto page = client.follow(res);
    EXPECT_THAT(page.body, HasSubstr("Created and verified " + created + " ("));
    EXPECT_THAT(page.body, HasSubstr("). Click its name below to download it."));
    EXPECT_EQ(backup::read_backup_state_file(live.config().path("BACKUP_STATUS_PATH"))["state"],
              "success");

    // A return address that is not local falls back to the plain recovery page. The folder was
    // counted before this loop because each pass posts another backup.
    for (const char* target : {"//elsewhere.example/", "https://elsewhere.example/", ""}) {
        res = client.post("/settings/recovery/backups", {{"return_to", target}});
        EXPECT_EQ(res.header("Location"), "/settings/recovery") << target;
    }
}

TEST_F(RecoveryPage, BackupNowWhileARestoreIsQueuedIsRefusedByTheDrain) {
    {
        auto db = live.profile().db();
        backup::queue_restore(*db, live.config(), services(), selector);
    }
    auto client = live.profile().client();
    client.get("/settings/recovery");
    // Taken after the restore is queued, so the comparison covers the refused post alone.
    // Comparing names instead of a count would also notice one bundle replacing another.
    const auto before = folder_names(live.config().path("BACKUP_VERIFIED_LOCAL_DIR"));
    const auto res = client.post("/settings/recovery/backups");
    EXPECT_EQ(res.status, 503);
    EXPECT_THAT(res.body, HasSubstr("A queued profile restore is awaiting restart."));
    EXPECT_EQ(folder_names(live.config().path("BACKUP_VERIFIED_LOCAL_DIR")), before);
    // Downloads only read: they still answer.
    EXPECT_EQ(client.get(download_address(selector)).status, 200);
}

TEST_F(RecoveryPage, AFailedBackupIsFlashedAndRecorded) {
    auto client = live.profile().client();
    client.get("/settings/recovery");
    // A file where the receipt folder belongs: the bundle cannot be made.
    fs::remove_all(live.receipt_dir());
    write_bytes(live.receipt_dir(), "a file where the receipt folder belongs");
    const auto res = client.post("/settings/recovery/backups");
    // A failed backup redirects just as a successful one does; the difference shows in the flashed
    // message and the recorded state.
    EXPECT_EQ(res.status, 302);
    EXPECT_THAT(client.follow(res).body, HasSubstr("Backup was not created: "));
    EXPECT_EQ(backup::read_backup_state_file(live.config().path("BACKUP_STATUS_PATH"))["state"],
              "error");
    // Only the fixture's bundle remains, so the failed attempt left no partial file in the folder
    // of verified backups.
    EXPECT_EQ(folder_names(live.config().path("BACKUP_VERIFIED_LOCAL_DIR")).size(), 1u);
}

}  // namespace
}  // namespace quorvanta::backup_test
