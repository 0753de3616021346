/*
 * Exercises packaged Windows updates against a loopback HTTPS server, from the channel address
 * through the signed manifest and the download to starting the installer. FakeChannel owns the
 * server, the signing key and the update folder, and its config() ties them together. The steps
 * are linked by files in that folder: a test publishes a release, stages it, launches it and then
 * reads back the status and the pending record. Refusals are compared by their exact sentence, and
 * FakeStarter shows whether an installer would have run.
 */
#include "updates/packaged/packaged_updates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/launcher.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "release_fixture.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "updates/packaged/packaged_manifest.hpp"
#include "updates/release_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_error.hpp"

namespace quorvanta::updates::packaged {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The manifest lives on the bare host, whereas manifest() puts the installer on the www host. The
// "bare host" case below depends on that difference.
constexpr const char* CHANNEL = "https://quorvanta.app/quorvanta/releases/latest.json";

// Records what it was asked to start instead of starting a Windows installer.
class FakeStarter : public InstallerStarter {
public:
    void start(const fs::path& installer, const std::vector<std::string>& arguments) override {
        // Throws before anything is recorded, so a refused start leaves `started` and `given` as
        // they were.
        if (refuse) throw std::runtime_error("cannot start");
        started = installer;
        given = arguments;
    }
    bool refuse = false;
    // Stays empty until a start succeeds, which is how the tests prove that nothing was launched.
    fs::path started;
    std::vector<std::string> given;
};

// The maker's release hosts on loopback, with a key made for the test.
class FakeChannel {
public:
    // One server answers for both release hosts. The public key goes to disk because the
    // configuration names it by path.
    FakeChannel() : server_({RELEASE_HOST, RELEASE_WWW_HOST}) {
        std::ofstream(dir_.path() / "release-public-key.pem") << key_.public_pem();
    }

    // `running` plays the installed version; passing the staged version simulates the first launch
    // after an update.
    Config config(const std::string& running = "1.2.0") const {
        Config config;
        config.set("APPLICATION_VERSION", running);
        config.set("PACKAGED_INSTALL", true);
        config.set("PACKAGED_UPDATE_MANIFEST_URL", CHANNEL);
        config.set("PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES", 786432000);
        config.set("UPDATE_DIR", updates().string());
        config.set("UPDATE_PUBLIC_KEY_PATH", (dir_.path() / "release-public-key.pem").string());
        config.set("UPDATE_TIMEOUT_SECONDS", 10);
        config.set("UPDATE_CHECK_ENABLED", true);
        // Kept in a named variable because items() only refers to the object, and a temporary
        // could be destroyed before the loop used it. The overrides are applied last, so they win
        // over the values set above.
        const json overrides = server_.overrides();
        for (const auto& [k, v] : overrides.items()) config.set(k, v);
        return config;
    }
    fs::path updates() const { return dir_.path() / "updates"; }
    fs::path key_path() const { return dir_.path() / "release-public-key.pem"; }
    FakeHttpsServer& server() { return server_; }
    const SigningKey& key() const { return key_; }

    // Builds a manifest that the validator accepts, with five members at the top and four under
    // "installer". Size and digest are computed from `installer`, so "MZ installer" is declared as
    // 12 bytes.
    static json manifest(const std::string& version, const std::string& installer) {
        const std::string name = "Quorvanta-Setup-" + version + ".exe";
        return {{"schema", 1},
                {"product", "quorvanta-windows"},
                {"version", version},
                {"published_at", "2026-12-20T09:00:00Z"},
                {"installer",
                 {{"url", "https://www.quorvanta.app/quorvanta/releases/" + name},
                  {"name", name},
                  {"size", installer.size()},
                  {"sha256", crypto::sha256_hex(installer)}}}};
    }
    /// Serves the signed manifest of `version` and `served` as its installer.
    void publish(const std::string& version, const std::string& installer,
                 const std::string& served) {
        // The signature covers exact bytes, so the text is serialised once and the same string is
        // both signed and served.
        const std::string bytes = manifest(version, installer).dump();
        const std::string signature = key_.sign(bytes);
        const auto answer = [](std::string body) {
            // The body is captured by value because the handler runs after publish() has returned.
            return [body](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "application/octet-stream");
            };
        };
        // Tests register these paths a second time, through publish() or directly, and rely on the
        // later handler answering.
        server_.on("GET", "/quorvanta/releases/latest.json", answer(bytes));
        server_.on("GET", "/quorvanta/releases/latest.sig", answer(signature));
        server_.on("GET", "/quorvanta/releases/Quorvanta-Setup-" + version + ".exe",
                   answer(served));
    }

private:
    TempDir dir_;
    FakeHttpsServer server_;
    SigningKey key_;
};

// Returns the message of either update error type; any other exception passes through and fails
// the test. Work that completes yields a text that matches no expected sentence, so a missing
// refusal shows up as a mismatch.
std::string refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const PackagedUpdateError& e) {
        return e.what();
    } catch (const UpdateError& e) {
        return e.what();
    }
    return "(no refusal)";
}

json status_of(const FakeChannel& channel) {
    std::ifstream in(channel.updates() / "status.json");
    // Without a status file the result is null, and looking up a member of it gives null again, so
    // a comparison fails with a readable message instead of throwing.
    return in ? json::parse(in) : json();
}

TEST(PackagedChannel, OnlyTheMakersManifestAddressIsTrusted) {
    FakeChannel channel;
    // The accepted forms vary the www prefix, the case of the host and the surrounding spaces. The
    // refused ones vary the query, port, scheme, file name, fragment, user part or host.
    const std::pair<const char*, bool> cases[] = {
        {CHANNEL, true},
        {"https://www.quorvanta.app/quorvanta/releases/latest.json", true},
        {"  https://QUORVANTA.app/quorvanta/releases/latest.json ", true},
        {"https://quorvanta.app/quorvanta/releases/latest.json?x=1", false},
        {"https://quorvanta.app:8443/quorvanta/releases/latest.json", false},
        {"http://quorvanta.app/quorvanta/releases/latest.json", false},
        {"https://quorvanta.app/quorvanta/releases/beta.json", false},
        {"https://quorvanta.app/quorvanta/releases/latest.json#top", false},
        {"https://owner@quorvanta.app/quorvanta/releases/latest.json", false},
        {"https://quorvanta.app.evil.test/quorvanta/releases/latest.json", false},
        {"https://quorvanta.app\\@evil.test/quorvanta/releases/latest.json", false},
    };
    for (const auto& [address, trusted] : cases) {
        Config config = channel.config();
        config.set("PACKAGED_UPDATE_MANIFEST_URL", address);
        if (trusted) {
            // The signature address is derived from the manifest address: latest.json becomes
            // latest.sig in the same folder.
            EXPECT_TRUE(trusted_channel(config).signature_url.ends_with("/releases/latest.sig"))
                << address;
            continue;
        }
        EXPECT_EQ(refusal([&] { check_for_update(config); }),
                  "The Quorvanta update channel URL is not trusted.")
            << address;
    }
    // A refused address must be caught before any connection is made, and the accepted cases only
    // resolve the channel, so the count stays at zero.
    EXPECT_EQ(channel.server().request_count(), 0u);
    // An untrusted address leaves no status behind, unlike the empty signature in the last test,
    // whose refusal is recorded.
    EXPECT_FALSE(fs::exists(channel.updates() / "status.json"));
}

TEST(PackagedManifest, EachRuleRefusesWithItsSentence) {
    FakeChannel channel;
    const std::string installer = "MZ installer";
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* sentence;
    };
    // The expected sentences also fix the order of the rules. Version 1.5.0rc1 no longer agrees
    // with the 1.3.0 installer name, yet the stable-release sentence must come back, so that rule
    // has to run before the name rule.
    const Case cases[] = {
        {"sixth member", [](json& m) { m["notes"] = "x"; },
         "The Windows update manifest has an unexpected format."},
        {"missing member", [](json& m) { m.erase("published_at"); },
         "The Windows update manifest has an unexpected format."},
        {"schema", [](json& m) { m["schema"] = 2; },
         "The update is not for this Quorvanta installer."},
        {"product", [](json& m) { m["product"] = "quorvanta"; },
         "The update is not for this Quorvanta installer."},
        {"unparsable version", [](json& m) { m["version"] = "next"; },
         "The release has an invalid version."},
        {"pre-release", [](json& m) { m["version"] = "1.5.0rc1"; },
         "Only stable Quorvanta releases can be installed automatically."},
        {"fifth installer member", [](json& m) { m["installer"]["arch"] = "x64"; },
         "The Windows installer declaration is invalid."},
        {"two-part version",
         [](json& m) {
             // Name and URL change along with the version so that the three agree, leaving the
             // two-part form itself as the reason for refusal.
             m["version"] = "1.4";
             m["installer"]["name"] = "Quorvanta-Setup-1.4.exe";
             m["installer"]["url"] =
                 "https://www.quorvanta.app/quorvanta/releases/"
                 "Quorvanta-Setup-1.4.exe";
         },
         "The Windows installer name is invalid."},
        {"other name", [](json& m) { m["installer"]["name"] = "Setup.exe"; },
         "The Windows installer name is invalid."},
        {"bare host",
         [](json& m) {
             // The file name is still right; only the missing www makes this address unacceptable.
             m["installer"]["url"] =
                 "https://quorvanta.app/quorvanta/releases/Quorvanta-Setup-1.3.0.exe";
         },
         "The Windows installer URL is not trusted."},
        {"size 0", [](json& m) { m["installer"]["size"] = 0; },
         "The Windows installer size is outside the allowed limit."},
        {"size over", [](json& m) { m["installer"]["size"] = 786432001; },
         "The Windows installer size is outside the allowed limit."},
        {"upper-case digest",
         [installer](json& m) {
             // The digest is correct apart from its letter case, so this checks that only the
             // lower-case form is accepted.
             std::string digest = crypto::sha256_hex(installer);
             for (char& c : digest) c = static_cast<char>(std::toupper(c));
             m["installer"]["sha256"] = digest;
         },
         "The Windows installer digest is invalid."},
    };
    for (const Case& c : cases) {
        // Each case begins with a fresh valid manifest, so one change cannot leak into the next.
        json manifest = FakeChannel::manifest("1.3.0", installer);
        c.change(manifest);
        // Signing happens after the change. The signature therefore holds, and the refusal comes
        // from the rule being tested. The limit passed below is 786432000, so the "size over" case
        // exceeds it by one byte.
        const std::string bytes = manifest.dump();
        EXPECT_EQ(refusal([&] {
                      validated_manifest(bytes, channel.key().sign(bytes), channel.key_path(),
                                         786432000);
                  }),
                  c.sentence)
            << c.name;
    }
    const std::string good = FakeChannel::manifest("1.3.0", installer).dump();
    // The manifest is valid but signed with a newly made key, which does not match the public key
    // on disk.
    EXPECT_EQ(refusal([&] {
                  validated_manifest(good, SigningKey().sign(good), channel.key_path(), 786432000);
              }),
              "The Windows update manifest signature is invalid.");
    // Here the signature is good and the content is not JSON, so the refusal has to come from
    // parsing.
    EXPECT_EQ(refusal([&] {
                  validated_manifest("not json", channel.key().sign("not json"), channel.key_path(),
                                     786432000);
              }),
              "The Windows update manifest is invalid.");
}

TEST(PackagedUpdates, StagesThenStartsTheInstallerWithItsArgumentsWithoutWaiting) {
    FakeChannel channel;
    const std::string installer(4096, 'I');
    channel.publish("1.3.0", installer, installer);
    // The shared public calls hand the packaged edition over.
    const Config config = channel.config();
    EXPECT_EQ(public_update_status(config)["message"],
              "Quorvanta has not checked for Windows updates yet.");
    EXPECT_EQ(public_update_status(config)["repository"], "Ostrevin signed Windows releases");
    // The qualified name selects the function of the enclosing namespace, which has to reach the
    // packaged path because config() sets PACKAGED_INSTALL.
    const json staged = updates::download_and_stage_update(config);
    EXPECT_EQ(staged["state"], "staged");
    EXPECT_EQ(staged["message"],
              "Quorvanta 1.3.0 is verified and ready. It will install the next time Quorvanta "
              "starts.");
    // The manifest, signature and installer requests must all carry the same headers, with the
    // running version 1.2.0 in the user agent rather than the offered 1.3.0.
    for (const auto& request : channel.server().requests()) {
        EXPECT_EQ(request.header("Accept"), "application/octet-stream");
        EXPECT_EQ(request.header("User-Agent"), "Quorvanta/1.2.0");
    }
    const fs::path downloads = channel.updates() / "downloads";
    EXPECT_EQ(read_file(downloads / "Quorvanta-Setup-1.3.0.exe"), installer);
    // The signature stays on disk beside the installer, and the pending record tells a later
    // launch what was staged.
    EXPECT_TRUE(fs::exists(downloads / "pending-manifest.sig"));
    EXPECT_TRUE(fs::exists(channel.updates() / "pending-installer.json"));

    FakeStarter starter;
    // The configuration still reports 1.2.0, older than the staged 1.3.0, so the installer is
    // started and the call returns true.
    EXPECT_TRUE(launch_pending_installer(config, starter));
    EXPECT_EQ(starter.started, downloads / "Quorvanta-Setup-1.3.0.exe");
    // The vectors are compared element by element, so the order of the arguments matters as well
    // as their text.
    EXPECT_EQ(starter.given, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                       "/NORESTART", "/CLOSEAPPLICATIONS",
                                                       "/RESTARTAPPLICATIONS", "/LAUNCHAFTER=1"}));
    EXPECT_EQ(status_of(channel)["state"], "installing");
    EXPECT_EQ(status_of(channel)["message"], "Installing Quorvanta 1.3.0\u2026");

    // The first launch of the new version finds the record done with.
    FakeStarter after;
    // The running version now equals the staged one. The call returns false, removes the pending
    // record and moves the status from "installing" to "up_to_date".
    EXPECT_FALSE(launch_pending_installer(channel.config("1.3.0"), after));
    EXPECT_TRUE(after.started.empty());
    EXPECT_FALSE(fs::exists(channel.updates() / "pending-installer.json"));
    EXPECT_EQ(status_of(channel)["state"], "up_to_date");
    // With the record gone, another launch is a quiet false, not an error.
    EXPECT_FALSE(launch_pending_installer(channel.config("1.3.0"), after));
}

TEST(PackagedUpdates, TheLauncherHandsOverWithTheInstallationsOwnVersion) {
    FakeChannel channel;
    const std::string installer(256, 'I');
    channel.publish("1.3.0", installer, installer);
    download_and_stage_update(channel.config());
    TempDir install;
    // The settings carry no version: the launcher takes it from the quorvanta_version file in the
    // install folder.
    const app::InstallerSettings settings{channel.updates(), channel.key_path(), CHANNEL,
                                          786432000};
    FakeStarter starter;
    // The install folder is still empty, so the version cannot be read and the hand-over is
    // refused.
    EXPECT_EQ(refusal([&] { app::hand_over_to_installer(settings, install.path(), starter); }),
              "The installed Quorvanta version file could not be read.");
    std::ofstream(install.path() / "quorvanta_version") << "APPLICATION_VERSION = \"1.3.0\"\n";
    // Already the staged version: nothing starts, and the record is done with.
    EXPECT_FALSE(app::hand_over_to_installer(settings, install.path(), starter));
    EXPECT_TRUE(starter.started.empty());
    EXPECT_FALSE(fs::exists(channel.updates() / "pending-installer.json"));

    // The previous hand-over removed the record, so the release has to be staged again.
    download_and_stage_update(channel.config());
    // 1.2.9 is older than 1.3.0 because the middle number decides before the last one, so this
    // time the installer starts.
    std::ofstream(install.path() / "quorvanta_version") << "APPLICATION_VERSION = \"1.2.9\"\n";
    EXPECT_TRUE(app::hand_over_to_installer(settings, install.path(), starter));
    // Six is the length of the argument list spelled out in the previous test.
    EXPECT_EQ(starter.given.size(), 6u);
}

TEST(PackagedUpdates, AChangedByteIsRefusedAtDownloadAndAtLaunch) {
    FakeChannel channel;
    const std::string installer(4096, 'I');
    std::string changed = installer;
    // Changing one byte keeps the length at 4096, so a size check passes and the digest has to
    // catch it.
    changed[100] = 'J';
    // The signed manifest describes the original bytes while the server sends the changed ones.
    channel.publish("1.3.0", installer, changed);
    const Config config = channel.config();
    EXPECT_EQ(refusal([&] { download_and_stage_update(config); }),
              "The Windows installer did not match its signed digest.");
    EXPECT_FALSE(fs::exists(channel.updates() / "pending-installer.json"));

    channel.publish("1.3.0", installer, installer);
    download_and_stage_update(config);
    const fs::path staged = channel.updates() / "downloads" / "Quorvanta-Setup-1.3.0.exe";
    // Replaces the file after it was verified, again at the same length, so the launch must
    // compute the digest anew.
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << changed;
    FakeStarter starter;
    EXPECT_EQ(refusal([&] { launch_pending_installer(config, starter); }),
              "The pending Windows installer changed after verification.");
    EXPECT_TRUE(starter.started.empty());
    // A refused launch keeps the pending record, which lets the next steps try the same staged
    // release again.
    EXPECT_TRUE(fs::exists(channel.updates() / "pending-installer.json"));
    // Five bytes instead of 4096 give the sentence about an incomplete file, not the one about
    // changed content.
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_EQ(refusal([&] { launch_pending_installer(config, starter); }),
              "The pending Windows installer is missing or incomplete.");

    // A starter that fails is recorded.
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << installer;
    // The original bytes are back, so verification passes and the failure comes from the starter
    // itself.
    starter.refuse = true;
    EXPECT_EQ(refusal([&] { launch_pending_installer(config, starter); }),
              "The verified Windows installer could not start.");
    EXPECT_EQ(status_of(channel)["state"], "error");
}

TEST(PackagedUpdates, DownloadsRefuseRedirectsAndEmptyBodies) {
    const std::string installer(512, 'I');
    // The target is on one of the maker's own hosts, which shows that a redirect is refused
    // wherever it leads.
    const auto redirect = [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://www.quorvanta.app/elsewhere");
    };
    for (const char* path : {"/quorvanta/releases/latest.json", "/quorvanta/releases/latest.sig",
                             "/quorvanta/releases/Quorvanta-Setup-1.3.0.exe"}) {
        // A new channel for each path means exactly one of the three downloads redirects, with no
        // files left from the previous round.
        FakeChannel channel;
        channel.publish("1.3.0", installer, installer);
        channel.server().on("GET", path, redirect);
        EXPECT_EQ(refusal([&] { download_and_stage_update(channel.config()); }),
                  "The update server redirected unexpectedly.")
            << path;
    }
    FakeChannel channel;
    channel.publish("1.3.0", installer, installer);
    // The manifest is intact and only its signature is empty, so this tests the lower bound on the
    // size of a download.
    channel.server().on("GET", "/quorvanta/releases/latest.sig",
                        [](const httplib::Request&, httplib::Response& res) {
                            res.set_content("", "application/octet-stream");
                        });
    // Checking alone already fetches the signature, so the refusal comes without the installer
    // being requested.
    EXPECT_EQ(refusal([&] { check_for_update(channel.config()); }),
              "The update download is outside the allowed size.");
    // The same sentence is saved in the status file, where a later reader of the status finds it.
    EXPECT_EQ(status_of(channel)["message"], "The update download is outside the allowed size.");
}

}  // namespace
}  // namespace quorvanta::updates::packaged
