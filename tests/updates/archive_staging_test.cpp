/*
 * Runs the check, download, verify and stage sequence against a fake GitHub and looks at what ends
 * up on disk. A typical test publishes an archive, calls download_and_stage_update directly or
 * through refusal, and compares the sentence, status.json, pending.json and the staged folder.
 * Altered archives are signed after the change unless the signature is what is being tested, so a
 * case gets past the earlier checks and stops at the one it names. Table rows that need a
 * FakeGitHub make their own, so no staged state carries over between them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "archive_fixture.hpp"
#include "core/crypto.hpp"
#include "support/pinned_clock.hpp"
#include "updates/release_archive.hpp"
#include "updates/update_download.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {
namespace {

namespace fs = std::filesystem;

// Gives the refusal's sentence, or "accepted", so a table can compare one string. Only UpdateError
// is caught: another exception leaves the function and fails the test.
std::string refusal(const Config& config) {
    try {
        download_and_stage_update(config);
    } catch (const UpdateError& error) {
        return error.what();
    }
    return "accepted";
}

nlohmann::json status_of(const FakeGitHub& github) {
    return nlohmann::json::parse(read_file(github.updates_dir() / "status.json"));
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

// Nothing of a refused staging is left behind: no pending.json and an empty staged folder.
void expect_nothing_staged(const FakeGitHub& github) {
    EXPECT_FALSE(fs::exists(github.updates_dir() / "pending.json"));
    const fs::path staged = github.updates_dir() / "staged";
    // The folder need not exist when the refusal came before staging, and fs::is_empty throws on a
    // missing path.
    if (fs::exists(staged)) {
        EXPECT_TRUE(fs::is_empty(staged));
    }
}

TEST(ArchiveStaging, GoodArchiveIsStagedExactly) {
    // The pin must come before the download, since staged_at is compared with PINNED_AT.
    PinnedClock pinned(PINNED_AT);
    FakeGitHub github;
    const std::string archive = publish_good(github, "v1.3", "1.3");
    const nlohmann::json status = download_and_stage_update(github.config());

    const std::string sha = crypto::sha256_hex(archive);
    // The stage folder is named by the version and the first 12 hex digits of the archive's
    // digest, so different archives of one version get different names in practice.
    const std::string stage = "1.3-" + sha.substr(0, 12);
    const nlohmann::json pending = {{"schema", 1},   {"version", "1.3"}, {"tag", "v1.3"},
                                    {"sha256", sha}, {"stage", stage},   {"staged_at", PINNED_AT}};
    EXPECT_EQ(nlohmann::json::parse(read_file(github.updates_dir() / "pending.json")), pending);
    EXPECT_EQ(status["state"], "staged");
    EXPECT_EQ(status["message"],
              "Quorvanta 1.3 is verified and ready. It will install the next time the application "
              "starts.");
    EXPECT_EQ(status["staged"], pending);
    EXPECT_EQ(status_of(github), status);

    // Exactly the listed files, and the manifest and signature bytes as they were.
    const fs::path folder = github.updates_dir() / "staged" / stage;
    auto expected = release_tree({{"quorvanta_app/templates/base.html", "<html></html>\n"}});
    // Repeats signed_archive's formatting, two-space indent and final line break, because the
    // staged manifest is compared byte for byte.
    const std::string manifest = manifest_for(expected, "1.3").dump(2) + "\n";
    expected[MANIFEST_NAME] = manifest;
    // An Ed25519 signature is deterministic, so signing the same bytes again gives what the
    // archive holds.
    expected[SIGNATURE_NAME] = github.key().sign(manifest);
    EXPECT_EQ(read_tree(folder), expected);
    // One entry means that no temporary or second stage folder remains beside the finished one.
    EXPECT_EQ(std::distance(fs::directory_iterator(github.updates_dir() / "staged"),
                            fs::directory_iterator()),
              1);

    // Modes come from the path, never from the archive.
    EXPECT_EQ(mode_of(folder / "app"), fs::perms::owner_all);
    // The archive carries 0100644 for this member, so 0700 on disk can only come from the path.
    EXPECT_EQ(mode_of(folder / "scripts/apply_update"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(folder / "quorvanta_app/templates/base.html"),
              fs::perms::owner_read | fs::perms::owner_write);
    // Folders need the execute bit, or the files in them could not be opened.
    EXPECT_EQ(mode_of(folder / "quorvanta_app/templates"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(folder / MANIFEST_NAME), fs::perms::owner_read | fs::perms::owner_write);
    // The downloaded archive is removed once staged.
    EXPECT_TRUE(fs::is_empty(github.updates_dir() / "downloads"));
}

TEST(ArchiveStaging, ModesByPath) {
    // The place decides: a file directly in scripts is executable while scripts/lib/helper is not,
    // and within quorvanta_app the worker is while a template is not.
    const std::pair<const char*, mode_t> cases[] = {
        {"app", 0700},
        {"quorvanta_updates", 0700},
        {"native_launcher", 0700},
        {"scripts/start_quorvanta", 0700},
        {"scripts/lib/helper", 0600},
        {"quorvanta_app/bank_sync_worker", 0700},
        {"quorvanta_app/templates/base.html", 0600},
        {"README.md", 0600},
    };
    for (const auto& [path, mode] : cases) EXPECT_EQ(mode_for_path(path), mode) << path;
}

TEST(ArchiveStaging, PathTable) {
    // The sentences also pin down how the checks work. "./scripts/x", "scripts//x" and
    // "scripts/x/" are refused although the sentence shows the tidy form scripts/x, so a path must
    // already be in that form. var/finance.db gets the not-allowed sentence though scripts/var/x
    // shows var to be a private name, so the check of permitted places comes first. .GIT and
    // Receipts show that letter case does not hide a private name.
    const std::pair<const char*, std::string> cases[] = {
        {"", "The update contains an invalid path."},
        {"scripts\\x", "The update contains an invalid path."},
        {"/app", "The update contains an unsafe path."},
        {"scripts/../app", "The update contains an unsafe path."},
        {"./scripts/x", "The update is not allowed to replace scripts/x."},
        {"scripts//x", "The update is not allowed to replace scripts/x."},
        {"scripts/x/", "The update is not allowed to replace scripts/x."},
        {"var/finance.db", "The update is not allowed to replace var/finance.db."},
        {"finance.db", "The update is not allowed to replace finance.db."},
        {"scripts", "The update is not allowed to replace scripts."},
        {"scripts/.env", "The update attempts to replace private data: scripts/.env."},
        {"docs/.GIT/config", "The update attempts to replace private data: docs/.GIT/config."},
        {"quorvanta_app/Receipts/a.jpg",
         "The update attempts to replace private data: quorvanta_app/Receipts/a.jpg."},
        {"scripts/var/x", "The update attempts to replace private data: scripts/var/x."},
    };
    for (const auto& [path, sentence] : cases) {
        SCOPED_TRACE(path);
        try {
            safe_relative_path(path);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.what(), sentence);
        }
    }
    EXPECT_EQ(safe_relative_path("quorvanta_app/static/app.css"), "quorvanta_app/static/app.css");
    EXPECT_EQ(safe_relative_path("README.md"), "README.md");
}

// A release archive made by `make` from the good tree, its manifest and a signing key.
struct BadArchive {
    const char* sentence;
    // Takes the key because each row gets a new FakeGitHub, whose key must sign the archive for
    // the later checks to be reached.
    std::function<std::string(const SigningKey& key)> make;
};

std::string with_tree_edit(
    const SigningKey& key,
    const std::function<void(std::map<std::string, std::string>&, nlohmann::json&)>& edit) {
    auto files = release_tree({{"quorvanta_app/templates/base.html", "<html></html>\n"}});
    nlohmann::json manifest = manifest_for(files, "1.3");
    // The edit runs before signing, so the signature is good whatever it changes. The manifest
    // already holds the digests of the unedited files; an edit meant to pass the digest check must
    // call manifest_for again.
    edit(files, manifest);
    return signed_archive(key, files, manifest);
}

// Members as given, with a manifest listing `listed` and a signature of `signature_size` bytes
// (64: a real signature by `key`).
std::string raw_archive(const SigningKey& key, const std::vector<ArchiveMember>& extra,
                        std::size_t signature_size = 64) {
    const auto files = release_tree();
    // extra is left out of the manifest, so a member that gets past the path and type checks fails
    // the comparison of the file lists.
    const std::string manifest = manifest_for(files, "1.3").dump();
    std::vector<ArchiveMember> members = {{MANIFEST_NAME, manifest}};
    std::string signature = key.sign(manifest);
    // Size 63 drops the last byte of the real signature and 65 adds an x; 64 leaves it as signed.
    signature.resize(signature_size, 'x');
    members.push_back({SIGNATURE_NAME, signature});
    for (const auto& [path, data] : files) members.push_back({path, data});
    members.insert(members.end(), extra.begin(), extra.end());
    return zip_archive(members);
}

TEST(ArchiveStaging, BadArchiveTable) {
    // A second key, for the row whose signature is well formed but by the wrong signer; that row's
    // lambda holds it by reference.
    const SigningKey stranger;
    const BadArchive cases[] = {
        {"The update archive contains a link or special file.",
         [](const SigningKey& k) {
             // 0120777 is the Unix mode of a symbolic link; the data is the link's target.
             return raw_archive(k, {{"scripts/link", "/etc/passwd", 0120777}});
         }},
        {"The update archive contains an unsafe path.",
         [](const SigningKey& k) {
             return raw_archive(k, {{"scripts/../../escape", "x"}});
         }},
        {"The update archive contains an unsafe path.",
         [](const SigningKey& k) {
             return raw_archive(k, {{"docs\\x", "x"}});
         }},
        {"The update archive and manifest file lists do not match.",
         [](const SigningKey& k) {
             return raw_archive(k, {{"quorvanta_app/extra.py", "x"}});
         }},
        {"The update manifest signature has the wrong size.",
         [](const SigningKey& k) { return raw_archive(k, {}, 63); }},
        {"The update manifest signature has the wrong size.",
         [](const SigningKey& k) { return raw_archive(k, {}, 65); }},
        {"The update manifest signature is invalid.",
         [&](const SigningKey&) { return raw_archive(stranger, {}); }},
        {"The update archive does not contain quorvanta-update.sig.",
         [](const SigningKey&) {
             return zip_archive({{MANIFEST_NAME, "{}"}});
         }},
        {"The update archive does not contain quorvanta-update.json.",
         [](const SigningKey&) {
             return zip_archive({{SIGNATURE_NAME, std::string(64, 's')}});
         }},
        {"The GitHub release asset is not a valid ZIP archive.",
         [](const SigningKey&) { return std::string("PK not really a zip archive"); }},
        {"The update manifest is invalid.",
         [](const SigningKey& k) {
             const std::string manifest = "not json";
             // A good signature over text that is not JSON, so the refusal comes from parsing.
             return zip_archive({{MANIFEST_NAME, manifest}, {SIGNATURE_NAME, k.sign(manifest)}});
         }},
        {"The update manifest is not compatible with this installation.",
         [](const SigningKey& k) {
             // The release is tagged v1.3 below, so a manifest for 1.4 does not belong to it.
             return with_tree_edit(k, [](auto&, auto& m) { m["version"] = "1.4"; });
         }},
        {"The update manifest is not compatible with this installation.",
         [](const SigningKey& k) {
             return with_tree_edit(k, [](auto&, auto& m) { m["minimum_updater"] = 2; });
         }},
        {"The update manifest is not compatible with this installation.",
         [](const SigningKey& k) {
             return with_tree_edit(k, [](auto&, auto& m) { m["product"] = "other"; });
         }},
        {"The update manifest does not list its files.",
         [](const SigningKey& k) {
             return with_tree_edit(k,
                                   [](auto&, auto& m) { m["files"] = nlohmann::json::object(); });
         }},
        {"The update manifest contains an invalid file digest.",
         [](const SigningKey& k) {
             return with_tree_edit(k, [](auto&, nlohmann::json& m) {
                 // get_ref gives the string inside the document, so the loop changes the manifest
                 // itself. The digest keeps its value in upper case, which shows that only the
                 // lower-case spelling is accepted.
                 std::string& digest = m["files"][0]["sha256"].get_ref<std::string&>();
                 for (char& c : digest) c = static_cast<char>(std::toupper(c));
             });
         }},
        {"The update attempts to replace private data: scripts/.env.",
         [](const SigningKey& k) {
             return with_tree_edit(k, [](auto& files, auto& m) {
                 files["scripts/.env"] = "SECRET=1\n";
                 // Rebuilding the manifest makes list and digests agree, which leaves the path as
                 // the only reason to refuse.
                 m = manifest_for(files, "1.3");
             });
         }},
        {"The update is not allowed to replace var/finance.db.",
         [](const SigningKey& k) {
             return with_tree_edit(k, [](auto& files, auto& m) {
                 files["var/finance.db"] = "db";
                 m = manifest_for(files, "1.3");
             });
         }},
        {"The update is missing a required file from the Quorvanta runtime.",
         [](const SigningKey& k) {
             return with_tree_edit(k, [](auto& files, auto& m) {
                 // Erased from the files and, through the rebuilt manifest, from the list too, so
                 // the two still match and the check for required files is what catches it.
                 files.erase("scripts/apply_update");
                 m = manifest_for(files, "1.3");
             });
         }},
        {"The update archive and manifest file lists do not match.",
         [](const SigningKey& k) {
             // The reverse of the unlisted extra file above: the manifest still names a file that
             // the archive lacks.
             return with_tree_edit(
                 k, [](auto& files, auto&) { files.erase("quorvanta_app/templates/base.html"); });
         }},
        {"The update file digest is wrong for app.",
         [](const SigningKey& k) {
             // The manifest keeps the digest of the earlier contents, so only the hash differs.
             return with_tree_edit(k, [](auto& files, auto&) { files["app"] = "changed\n"; });
         }},
    };
    for (const BadArchive& c : cases) {
        SCOPED_TRACE(c.sentence);
        FakeGitHub github;
        const std::string archive = c.make(github.key());
        // release describes this same altered archive, so the size and digest agree with the
        // download and the refusal comes from the archive's own contents.
        github.publish(github.release("v1.3", archive), archive);
        EXPECT_EQ(refusal(github.config()), c.sentence);
        expect_nothing_staged(github);
        const nlohmann::json status = status_of(github);
        EXPECT_EQ(status["state"], "error");
        EXPECT_EQ(status["message"], c.sentence);
    }
}

TEST(ArchiveStaging, KeyFileRefusals) {
    // Makes a well-formed public key of another type, so that the key's kind is refused and not
    // its encoding.
    const auto x25519_pem = [] {
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own memory, so it is copied before BIO_free.
        std::string pem(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
        return pem;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", "The official Quorvanta update-signing public key is missing or invalid."},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "The official Quorvanta update-signing public key is missing or invalid."},
        {x25519_pem(), "The Quorvanta update-signing key is not an Ed25519 public key."},
    };
    for (const auto& [pem, sentence] : cases) {
        SCOPED_TRACE(sentence);
        FakeGitHub github;
        publish_good(github, "v1.3", "1.3");
        Config config = github.config();
        const fs::path key = github.root() / "other-key.pem";
        // When pem is empty no file is written and the configured path leads nowhere. The unnamed
        // stream closes at the end of the statement, so the key is on disk before it is read.
        if (!pem.empty()) std::ofstream(key) << pem;
        config.set("UPDATE_PUBLIC_KEY_PATH", key.string());
        EXPECT_EQ(refusal(config), sentence);
        expect_nothing_staged(github);
    }
}

TEST(ArchiveStaging, ManifestVersionWithAVMatchesATagWithout) {
    FakeGitHub github;
    // The tag lacks the v and the third number that the manifest has; 1.3 and v1.3.0 must count as
    // the same version.
    publish_good(github, "1.3", "v1.3.0");
    EXPECT_EQ(download_and_stage_update(github.config())["state"], "staged");
}

TEST(ArchiveStaging, FailedStagingLeavesTheEarlierOneAsItWas) {
    FakeGitHub github;
    publish_good(github, "v1.3", "1.3");
    download_and_stage_update(github.config());
    const std::string pending = read_file(github.updates_dir() / "pending.json");
    const auto staged = read_tree(github.updates_dir() / "staged");

    const std::string bad = with_tree_edit(github.key(), [](auto& files, auto& m) {
        // The order matters: the manifest is computed first and the file changed after it. The
        // other way round the digests would match and 1.4 would be staged.
        m = manifest_for(files, "1.4");
        files["scripts/backup_sqlite"] = "tampered\n";
    });
    github.publish(github.release("v1.4", bad), bad);
    EXPECT_EQ(refusal(github.config()),
              "The update file digest is wrong for scripts/backup_sqlite.");
    EXPECT_EQ(read_file(github.updates_dir() / "pending.json"), pending);
    EXPECT_EQ(read_tree(github.updates_dir() / "staged"), staged);
    EXPECT_EQ(status_of(github)["state"], "error");
}

TEST(ArchiveStaging, BlockedVersionIsRefusedUntilANewerRelease) {
    FakeGitHub github;
    // Stands for an earlier failed start. It says 1.3 while the release says 1.3.0, so the two
    // must be compared as versions and not as text.
    atomic_json(github.updates_dir() / "status.json", {{"schema", 1}, {"blocked_version", "1.3"}});
    publish_good(github, "v1.3.0", "1.3.0");
    EXPECT_EQ(refusal(github.config()),
              "Quorvanta 1.3.0 previously failed its startup health check. A newer release is "
              "required before automatic updates resume.");
    expect_nothing_staged(github);
    EXPECT_EQ(github.server().request_count(), 1u);  // the check only, no download

    publish_good(github, "v1.3.1", "1.3.1");
    EXPECT_EQ(download_and_stage_update(github.config())["state"], "staged");
    // A later success keeps the record of the blocked version.
    EXPECT_EQ(status_of(github)["blocked_version"], "1.3");
}

TEST(ArchiveStaging, DownloadCapAndGitHubFigures) {
    FakeGitHub github;
    const std::string archive = publish_good(github, "v1.3", "1.3");
    Config config = github.config();

    // The limit itself passes.
    config.set("UPDATE_MAX_DOWNLOAD_BYTES", archive.size());
    EXPECT_EQ(refusal(config), "accepted");

    // One byte more than the limit arrives: refused while reading.
    fs::remove(github.updates_dir() / "pending.json");
    // The description stays that of the original archive while the served bytes change, so the two
    // can be made to differ.
    nlohmann::json release = github.release("v1.3", archive);
    github.publish(release, archive + "x");
    EXPECT_EQ(refusal(config), "The GitHub response is larger than the safety limit.");

    // Within the limit, but not the bytes GitHub described.
    config.set("UPDATE_MAX_DOWNLOAD_BYTES", 67108864);
    // The raised limit lets the extra byte through to the comparison with the described size.
    github.publish(release, archive + "x");
    EXPECT_EQ(refusal(config), "The downloaded update size does not match the GitHub release.");
    std::string changed = archive;
    // Flipping one bit keeps the size, so only the digest can differ.
    changed[changed.size() / 2] ^= 1;
    github.publish(release, changed);
    EXPECT_EQ(refusal(config), "The downloaded update does not match GitHub's SHA-256 digest.");
}

TEST(ArchiveStaging, ListedFilesOverTheUnpackedLimitAreRefusedBeforeWriting) {
    FakeGitHub github;
    const std::string large(2 << 20, '\0');  // compresses to a few kilobytes
    const std::string archive = with_tree_edit(github.key(), [&](auto& files, auto& m) {
        files["docs/zeros.bin"] = large;
        m = manifest_for(files, "1.3");
    });
    // Proves that the archive itself is small, so what exceeds the 1 MiB limit set below is the
    // unpacked size, a little over 2 MiB.
    ASSERT_LT(archive.size(), 100000u);
    github.publish(github.release("v1.3", archive), archive);
    Config config = github.config();
    config.set("UPDATE_MAX_UNPACKED_BYTES", 1 << 20);
    EXPECT_EQ(refusal(config), "The expanded update is larger than the configured safety limit.");
    expect_nothing_staged(github);
}

TEST(ArchiveStaging, TokenGoesToTheApiAddressOnlyAndIsNeverWritten) {
    const std::string token = "ghp_NeverWrittenAnywhere42";
    FakeGitHub github;
    const std::string archive = publish_good(github, "v1.3", "1.3");
    // The API answers with a redirect to GitHub's user-content host, as GitHub does.
    github.server().on("GET", github.asset_api_path(),
                       [](const httplib::Request&, httplib::Response& res) {
                           res.set_redirect("https://objects.githubusercontent.com/blob/1");
                       });
    // The fake server answers for the redirect's target as well, so that request appears in the
    // same log.
    github.server().on("GET", "/blob/1",
                       [archive](const httplib::Request&, httplib::Response& res) {
                           res.set_content(archive, "application/octet-stream");
                       });
    Config config = github.config();
    config.set("UPDATE_GITHUB_TOKEN", token);
    testing::internal::CaptureStderr();
    const nlohmann::json status = download_and_stage_update(config);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status["state"], "staged");

    const auto requests = github.server().requests();
    // The release check, the asset request and the redirected one; ASSERT because the indexes
    // below need all three.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, github.asset_api_path());
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    EXPECT_EQ(requests[2].path, "/blob/1");
    // The header must be dropped when the redirect leaves the API address.
    EXPECT_EQ(requests[2].header("Authorization"), "");

    EXPECT_EQ(errors.find(token), std::string::npos);
    // Covers every regular file under the updates folder, the status and the staged release
    // included.
    for (const auto& entry : fs::recursive_directory_iterator(github.updates_dir())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_file(entry.path()).find(token), std::string::npos) << entry.path();
        }
    }
}

TEST(ArchiveStaging, RedirectsOutsideGitHubsAssetHostsAreRefusedBeforeFollowing) {
    // Each target misses in its own way: a foreign host, plain http on the right host, the right
    // name continued into another domain, and a user part before the right host.
    for (const char* target : {"https://evil.test/blob", "http://objects.githubusercontent.com/b",
                               "https://githubusercontent.com.evil.test/b",
                               "https://user@objects.githubusercontent.com/b"}) {
        SCOPED_TRACE(target);
        FakeGitHub github;
        publish_good(github, "v1.3", "1.3");
        // Without a token the archive is fetched from the download path and not the API path, so
        // the redirect is placed there.
        github.server().on("GET", github.download_path("v1.3"),
                           [target](const httplib::Request&, httplib::Response& res) {
                               res.set_redirect(target);
                           });
        EXPECT_EQ(refusal(github.config()),
                  "The release download redirected outside GitHub's asset hosts.");
        // The release check and the first download request; a third would mean the redirect was
        // followed.
        EXPECT_EQ(github.server().request_count(), 2u);
        expect_nothing_staged(github);
    }
}

}  // namespace
}  // namespace quorvanta::updates
