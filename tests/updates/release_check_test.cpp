/*
 * Drives check_for_update against a fake GitHub and pins down what a caller can observe: the
 * returned status, the thrown sentence, the requests sent and the status.json left behind. A
 * typical test takes a valid release document from the fixture, edits it or the configuration,
 * publishes it and runs the check. Refusals about the release are also recorded in status.json,
 * while refusals about the repository name or token leave no file. Each FakeGitHub owns its
 * temporary directory, so no status carries over between table rows. The closing tests cover the
 * readers of stored state, public_update_status and read_json.
 */
#include "updates/release_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "release_fixture.hpp"
#include "support/pinned_clock.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {
namespace {

namespace fs = std::filesystem;

// Turns the outcome into one comparable string: the sentence of an UpdateError, or "accepted" when
// nothing is thrown. Other exception types pass through and fail the test.
std::string refusal(const Config& config) {
    try {
        check_for_update(config);
    } catch (const UpdateError& error) {
        return error.what();
    }
    return "accepted";
}

// Reads the stored file rather than the returned value, so it also proves that a check which threw
// still wrote its status. With no file, read_file gives an empty string and the parse throws.
nlohmann::json status_of(const FakeGitHub& github) {
    return nlohmann::json::parse(read_file(github.updates_dir() / "status.json"));
}

// The check reads only the release document, so the asset's bytes can be any text.
const std::string ASSET = "fixed bytes";

TEST(ReleaseCheck, AvailableReleaseIsWrittenByteExactly) {
    // last_checked_at is part of the byte comparison below, so the clock has to stand still.
    PinnedClock pinned(PINNED_AT);
    FakeGitHub github;
    github.publish(github.release("v1.3.0", ASSET), ASSET);
    const nlohmann::json status = check_for_update(github.config());

    // The literal fixes the key order, the two-space indent and the final newline as well as the
    // values. asset_size is 11 because "fixed bytes" has 11 characters, and the digest is computed
    // from the same text. The tag keeps its "v" while the version drops it.
    const std::string expected = R"({
  "available": {
    "asset_api_url": "https://api.github.com/repos/ostrevin/quorvanta-releases/releases/assets/4242",
    "asset_name": "quorvanta-update-v1.3.0.zip",
    "asset_size": 11,
    "asset_url": "https://github.com/ostrevin/quorvanta-releases/releases/download/v1.3.0/quorvanta-update-v1.3.0.zip",
    "published_at": "2026-12-01T10:00:00Z",
    "sha256": ")" + crypto::sha256_hex(ASSET) +
                                 R"(",
    "tag": "v1.3.0",
    "version": "1.3.0"
  },
  "available_version": "1.3.0",
  "installed_version": "1.2",
  "last_checked_at": "2001-02-03T04:05:06+00:00",
  "message": "Quorvanta 1.3.0 is available.",
  "published_at": "2026-12-01T10:00:00Z",
  "schema": 1,
  "state": "available"
}
)";
    EXPECT_EQ(read_file(github.updates_dir() / "status.json"), expected);
    // The returned object must hold the same data as the file, so callers need not read it back.
    EXPECT_EQ(status, nlohmann::json::parse(expected));
    // The status file is for its owner alone (0600), and so is its directory (0700).
    EXPECT_EQ(fs::status(github.updates_dir() / "status.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(github.updates_dir()).permissions(), fs::perms::owner_all);
}

TEST(ReleaseCheck, SendsTheGitHubHeadersAndNoAuthorisationWithoutAToken) {
    FakeGitHub github;
    github.publish(github.release("1.3", ASSET), ASSET);
    check_for_update(github.config());
    const auto requests = github.server().requests();
    // An assertion that stops the test, because the lines below index the first request. A count
    // of one also shows that the check does not download the asset.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, github.latest_path());
    EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
    // The version comes from APPLICATION_VERSION in the fixture's configuration, and the API
    // version below from UPDATE_GITHUB_API_VERSION.
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorvanta/1.2");
    EXPECT_EQ(requests[0].header("X-GitHub-Api-Version"), "2026-03-10");
    EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST(ReleaseCheck, TagTable) {
    struct Case {
        const char* tag;
        const char* outcome;  // the state, or the refusal's sentence
    };
    // Versions compare by number, not as text: 1.10 is newer than 1.2 because 10 > 2, although
    // "1.10" sorts before "1.2". Missing parts count as zero, so v1.2.0 equals 1.2, and a
    // post-release such as 1.2.post1 ranks above its base. A release candidate parses but is
    // refused as unstable, whereas "1.3/../x" is no version at all.
    const Case cases[] = {
        {"v1.2.0", "up_to_date"},  // equal to the running 1.2
        {"1.1.9", "up_to_date"},
        {"1.10", "available"},
        {"1.2.post1", "available"},
        {"v1.3", "available"},
        {"1.3rc1", "Only stable Quorvanta releases can be installed automatically."},
        {"latest", "The release does not have a valid version tag."},
        {"1.3/../x", "The release does not have a valid version tag."},
        {"1.3.post1_x", "The release does not have a valid version tag."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        FakeGitHub github;
        github.publish(github.release(c.tag, ASSET), ASSET);
        // The status is read after the check in both outcomes, since a refused tag must leave a
        // file too.
        const std::string got = refusal(github.config());
        const nlohmann::json status = status_of(github);
        if (got == "accepted") {
            // A row that expects a refusal but is accepted fails here, because a state such as
            // "available" never equals a sentence.
            EXPECT_EQ(status["state"], c.outcome);
        } else {
            EXPECT_EQ(got, c.outcome);
            // The stored message must be the very sentence the caller received.
            EXPECT_EQ(status["state"], "error");
            EXPECT_EQ(status["message"], c.outcome);
        }
    }
}

TEST(ReleaseCheck, DocumentAndAssetTable) {
    using Edit = std::function<void(nlohmann::json&)>;
    // Adapts an edit of the single asset to an edit of the whole release, so both kinds fit one
    // table. The inner lambda copies the edit because it outlives this call's parameter.
    const auto asset_edit = [](Edit edit) {
        return [edit](nlohmann::json& release) { edit(release["assets"][0]); };
    };
    // Rows capture these two bases by reference, which holds because both live until the test
    // ends. The API address must agree with the asset's id: the fixture uses 4242, so a URL ending
    // in 4243 is refused, as is the right one with a fragment.
    const std::string api = "https://api.github.com/repos/ostrevin/quorvanta-releases";
    const std::string web = "https://github.com/ostrevin/quorvanta-releases/releases/download/v1.3";
    // Each row breaks one thing in an otherwise valid document. A missing "immutable" counts as
    // mutable, since the fixture requires immutability. Size must be a number from 1 up to
    // UPDATE_MAX_DOWNLOAD_BYTES: 67108865 is one over, and the string "11" fails although it
    // spells the true length. A digest in upper-case hex is treated like a missing one.
    const std::pair<Edit, std::string> cases[] = {
        {[](auto& r) { r["draft"] = true; },
         "GitHub returned a draft or prerelease as the stable release."},
        {[](auto& r) { r["prerelease"] = true; },
         "GitHub returned a draft or prerelease as the stable release."},
        {[](auto& r) { r.erase("immutable"); },
         "The newest GitHub release is mutable. Enable release immutability before publishing "
         "updates."},
        {[](auto& r) { r["assets"] = "none"; }, "The GitHub release does not list any assets."},
        {[](auto& r) { r["assets"].push_back(r["assets"][0]); },
         "The release must contain exactly one quorvanta-update-v1.3.zip asset."},
        {[](auto& r) { r["assets"][0]["name"] = "quorvanta-update-1.3.zip"; },
         "The release must contain exactly one quorvanta-update-v1.3.zip asset."},
        {asset_edit([](auto& a) { a["size"] = 0; }),
         "The release asset size is outside the configured safety limit."},
        {asset_edit([](auto& a) { a["size"] = 67108865; }),
         "The release asset size is outside the configured safety limit."},
        {asset_edit([](auto& a) { a["size"] = "11"; }),
         "The release asset size is outside the configured safety limit."},
        {asset_edit([](auto& a) { a["digest"] = "sha256:" + std::string(64, 'A'); }),
         "GitHub did not provide a SHA-256 digest for the release asset."},
        {asset_edit([](auto& a) { a.erase("digest"); }),
         "GitHub did not provide a SHA-256 digest for the release asset."},
        {asset_edit([](auto& a) { a.erase("browser_download_url"); }),
         "The release asset does not have a download URL."},
        {asset_edit(
             [&](auto& a) { a["browser_download_url"] = web + "/quorvanta-update-v1.3.zip?x=1"; }),
         "GitHub returned an unexpected release-asset URL."},
        {asset_edit([&](auto& a) {
             // substr(5) drops "https" and leaves "://github.com/...", so the result is the
             // expected address with plain http as its only difference.
             a["browser_download_url"] = "http" + web.substr(5) + "/quorvanta-update-v1.3.zip";
         }),
         "GitHub returned an unexpected release-asset URL."},
        {asset_edit([](auto& a) {
             // Only the host differs; the path is the one GitHub would give.
             a["browser_download_url"] =
                 "https://evil.example/ostrevin/quorvanta-releases/"
                 "releases/download/v1.3/quorvanta-update-v1.3.zip";
         }),
         "GitHub returned an unexpected release-asset URL."},
        {asset_edit([&](auto& a) {
             // Host and path are right, but user information before the host is enough for a
             // refusal.
             a["browser_download_url"] =
                 "https://u@github.com/ostrevin/quorvanta-releases/releases/download/v1.3/"
                 "quorvanta-update-v1.3.zip";
         }),
         "GitHub returned an unexpected release-asset URL."},
        {asset_edit([](auto& a) { a.erase("id"); }),
         "The release asset does not have a valid API URL."},
        {asset_edit([&](auto& a) { a["url"] = api + "/releases/assets/4243"; }),
         "GitHub returned an unexpected release-asset API URL."},
        {asset_edit([&](auto& a) { a["url"] = api + "/releases/assets/4242#x"; }),
         "GitHub returned an unexpected release-asset API URL."},
    };
    for (const auto& [edit, sentence] : cases) {
        SCOPED_TRACE(sentence);
        FakeGitHub github;
        nlohmann::json release = github.release("v1.3", ASSET);
        // The edit must come before publish, which serialises the document at once and would miss
        // later changes.
        edit(release);
        github.publish(release, ASSET);
        EXPECT_EQ(refusal(github.config()), sentence);
        EXPECT_EQ(status_of(github)["message"], sentence);
    }
}

TEST(ReleaseCheck, AcceptsADownloadPathThatDiffersOnlyInCaseOrEscapes) {
    FakeGitHub github;
    nlohmann::json release = github.release("v1.3", ASSET);
    // Three harmless differences from the expected address: capitals in the host, capitals in the
    // owner, and %2E, which decodes to the dot in v1.3. The comparison therefore has to decode
    // escapes and ignore case.
    release["assets"][0]["browser_download_url"] =
        "https://GitHub.com/OSTREVIN/quorvanta-releases/releases/download/v1.3/"
        "quorvanta-update-v1%2E3.zip";
    github.publish(release, ASSET);
    EXPECT_EQ(check_for_update(github.config())["state"], "available");
}

TEST(ReleaseCheck, BodyCapPassesAtTheLimitAndFailsOneByteOver) {
    for (const std::size_t size : {RELEASE_DOCUMENT_LIMIT, RELEASE_DOCUMENT_LIMIT + 1}) {
        FakeGitHub github;
        nlohmann::json release = github.release("v1.3", ASSET);
        // The empty member goes in first so that its key, quotes and comma are counted in the base
        // size.
        release["padding"] = "";
        const std::size_t base = release.dump().size();
        // An 'x' needs no JSON escape, so each one adds exactly one byte. With a base of 500 and a
        // target of 2000, 1500 of them are added. publish uses the same dump(), so the body has
        // exactly the target size.
        release["padding"] = std::string(size - base, 'x');
        github.publish(release, ASSET);
        const std::string got = refusal(github.config());
        if (size == RELEASE_DOCUMENT_LIMIT) {
            EXPECT_EQ(got, "accepted");
        } else {
            EXPECT_EQ(got, "The GitHub response is larger than the safety limit.");
        }
    }
}

TEST(ReleaseCheck, TransportFailuresTable) {
    // The rows fail at successive stages: the HTTP status, the JSON parse, and the shape of the
    // document, where "[1]" parses but is not an object.
    const std::pair<std::function<void(httplib::Response&)>, std::string> cases[] = {
        {[](auto& res) { res.status = 500; }, "GitHub could not be reached securely."},
        {[](auto& res) { res.set_content("not json", "application/json"); },
         "GitHub returned invalid JSON."},
        {[](auto& res) { res.set_content("[1]", "application/json"); },
         "GitHub returned an invalid release document."},
        {[](auto& res) {
             // The target stays on the same host but names another repository.
             res.set_redirect("https://api.github.com/repos/ostrevin/other/releases/latest");
         },
         "The GitHub release API redirected unexpectedly."},
    };
    for (const auto& [answer, sentence] : cases) {
        SCOPED_TRACE(sentence);
        FakeGitHub github;
        github.server().on(
            "GET", github.latest_path(),
            [answer](const httplib::Request&, httplib::Response& res) { answer(res); });
        EXPECT_EQ(refusal(github.config()), sentence);
        // One request means that a failure is not retried and that the redirect is not followed.
        EXPECT_EQ(github.server().request_count(), 1u);
    }
}

TEST(ReleaseCheck, RepositoryAndTokenRefusalsReachOnlyTheCaller) {
    // These edits touch the configuration or the token file, not the release. The two long tokens
    // have 513 characters in the setting and 1025 bytes in the file.
    const std::pair<std::function<void(Config&, const FakeGitHub&)>, std::string> cases[] = {
        {[](Config& c, const auto&) { c.set("UPDATE_REPOSITORY", "a/b/c"); },
         "FINANCE_UPDATE_REPOSITORY must be in owner/repository form."},
        {[](Config& c, const auto&) { c.set("UPDATE_REPOSITORY", "own er/repo"); },
         "FINANCE_UPDATE_REPOSITORY must be in owner/repository form."},
        {[](Config& c, const auto&) { c.set("UPDATE_GITHUB_TOKEN", "ab cd"); },
         "The GitHub update token has an invalid format."},
        {[](Config& c, const auto&) { c.set("UPDATE_GITHUB_TOKEN", std::string(513, 't')); },
         "The GitHub update token has an invalid format."},
        {[](Config& c, const FakeGitHub& g) {
             // The fixture only names this directory, so it must be made before the file can be
             // opened.
             fs::create_directories(g.root() / "data");
             // The temporary stream closes at the end of the statement, so all bytes are on disk
             // before the check runs. The configuration already points to this path.
             std::ofstream(g.root() / "data" / ".github-update-token") << std::string(1025, 't');
             (void)c;
         },
         "The GitHub update-token file is unexpectedly large."},
    };
    for (const auto& [edit, sentence] : cases) {
        SCOPED_TRACE(sentence);
        FakeGitHub github;
        // A valid release is on offer, so only the edit can cause the refusal.
        github.publish(github.release("v1.3", ASSET), ASSET);
        Config config = github.config();
        edit(config, github);
        EXPECT_EQ(refusal(config), sentence);
        // Settings are validated before any network traffic, and the refusal is not stored either.
        EXPECT_EQ(github.server().request_count(), 0u);
        EXPECT_FALSE(fs::exists(github.updates_dir() / "status.json"));
    }
}

TEST(ReleaseCheck, TokenFromItsFileIsSentButNeverWritten) {
    FakeGitHub github;
    github.publish(github.release("v1.3", ASSET), ASSET);
    const fs::path token_file = github.root() / "data" / ".github-update-token";
    fs::create_directories(token_file.parent_path());
    // The blanks and the newline around the token must be trimmed before it goes into the header.
    std::ofstream(token_file) << "  ghp_secretTOKEN123\n";
    // Starts with wide-open permissions so that the later expectation shows the check itself
    // narrowing them to 0600.
    fs::permissions(token_file, fs::perms::all);
    check_for_update(github.config());
    EXPECT_EQ(github.server().requests()[0].header("Authorization"), "Bearer ghp_secretTOKEN123");
    EXPECT_EQ(fs::status(token_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Searches the raw text, so the token would be found in any member, message or key.
    EXPECT_EQ(read_file(github.updates_dir() / "status.json").find("ghp_secret"),
              std::string::npos);
}

TEST(ReleaseCheck, MergeKeepsMembersTheCheckDoesNotName) {
    FakeGitHub github;
    // The tag equals the running version, so the check ends in "up_to_date" and has to replace the
    // seeded "rolled_back".
    github.publish(github.release("1.2", ASSET), ASSET);
    atomic_json(github.updates_dir() / "status.json", {{"schema", 1},
                                                       {"state", "rolled_back"},
                                                       {"blocked_version", "1.3"},
                                                       {"staged", {{"stage", "old"}}}});
    check_for_update(github.config());
    const nlohmann::json status = status_of(github);
    EXPECT_EQ(status["state"], "up_to_date");
    // Members that the check does not set itself must survive, because other update steps may
    // depend on them.
    EXPECT_EQ(status["blocked_version"], "1.3");
    EXPECT_EQ(status["staged"]["stage"], "old");

    // An unreadable status file counts as empty for the merge.
    std::ofstream(github.updates_dir() / "status.json") << "{broken";
    check_for_update(github.config());
    EXPECT_EQ(status_of(github)["state"], "up_to_date");
}

TEST(ReleaseCheck, PublicStatusHasExactlyItsMembers) {
    FakeGitHub github;
    const Config config = github.config();
    const nlohmann::json fresh = public_update_status(config);
    // Compares the whole object, so an extra member fails as surely as a missing one. Values not
    // known yet are null rather than absent.
    EXPECT_EQ(fresh,
              (nlohmann::json{{"state", "not_checked"},
                              {"message", "Quorvanta has not checked GitHub for updates yet."},
                              {"installed_version", "1.2"},
                              {"available_version", nullptr},
                              {"last_checked_at", nullptr},
                              {"published_at", nullptr},
                              {"repository", "ostrevin/quorvanta-releases"},
                              {"automatic", true}}));
    fs::create_directories(github.updates_dir());
    // An array is valid JSON but not a status object. Here that becomes an "error" state in the
    // result instead of an exception.
    std::ofstream(github.updates_dir() / "status.json") << "[]";
    const nlohmann::json broken = public_update_status(config);
    EXPECT_EQ(broken["state"], "error");
    EXPECT_EQ(broken["message"], "status.json is not a JSON object.");
}

TEST(StateFiles, ReadingRefusesLargeBrokenAndNonObjectFiles) {
    TempDir dir;
    const fs::path path = dir.path() / "pending.json";
    // A missing file reads as an empty object, not as an error.
    EXPECT_EQ(read_json(path), nlohmann::json::object());
    // The file holds 22 bytes of valid JSON, so with a limit of 10 only its size can be the reason
    // for refusal.
    std::ofstream(path) << std::string(20, ' ') << "{}";
    EXPECT_THROW(
        {
            try {
                read_json(path, 10);
            } catch (const UpdateError& e) {
                EXPECT_STREQ(e.what(), "pending.json is unexpectedly large.");
                // Rethrown so that EXPECT_THROW still sees the exception after its text has been
                // checked.
                throw;
            }
        },
        UpdateError);
    std::ofstream(path) << "{";
    try {
        read_json(path);
        // Without this line the test would pass silently if nothing were thrown.
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        // The sentence carries the file name only, not its full path.
        EXPECT_STREQ(e.what(), "Could not read pending.json.");
    }
}

}  // namespace
}  // namespace quorvanta::updates
