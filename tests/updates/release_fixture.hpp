#pragma once
/// A fake GitHub on loopback (API, web and user-content hosts), an Ed25519 signing key made for
/// the test, and release documents.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta {

/// An Ed25519 key pair made at test time.
class SigningKey {
public:
    SigningKey();
    const std::string& public_pem() const { return public_pem_; }
    /// The raw 64-byte signature of `message`.
    std::string sign(const std::string& message) const;

private:
    std::string private_der_;
    std::string public_pem_;
};

class FakeGitHub {
public:
    static constexpr const char* OWNER = "ostrevin";
    static constexpr const char* REPO = "quorvanta-releases";
    static constexpr std::int64_t ASSET_ID = 4242;

    FakeGitHub();

    /// A configuration for the updates code: running version 1.2, the fake hosts, the key.
    Config config() const;
    const std::filesystem::path& updates_dir() const { return updates_dir_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    FakeHttpsServer& server() { return server_; }
    const SigningKey& key() const { return key_; }

    /// A release document for `tag` whose single asset describes `archive`.
    nlohmann::json release(const std::string& tag, const std::string& archive) const;
    /// Serves `release` as the latest release and `archive` at the asset's download address
    /// (and at its API address).
    void publish(const nlohmann::json& release, const std::string& archive);

    std::string latest_path() const;
    std::string download_path(const std::string& tag) const;
    std::string asset_api_path() const;

private:
    TempDir dir_;
    FakeHttpsServer server_;
    SigningKey key_;
    std::filesystem::path updates_dir_;
};

/// Everything in the files below `folder` as relative path -> bytes.
std::map<std::string, std::string> read_tree(const std::filesystem::path& folder);
std::string read_file(const std::filesystem::path& path);

}  // namespace quorvanta
