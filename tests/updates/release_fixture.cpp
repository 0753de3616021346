#include "release_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/crypto.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// d2i_AutoPrivateKey advances the pointer it is given, so it gets a local one. It detects the key
// type from the DER itself, and the caller owns the result.
Key load_private(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
}

}  // namespace

SigningKey::SigningKey() {
    // Must start as null so that EVP_PKEY_keygen allocates a new key.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    Key key(raw, EVP_PKEY_free);
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer and returns its length. It is copied
    // into the string and then released with OPENSSL_free.
    const int n = i2d_PrivateKey(key.get(), &der);
    private_der_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO and the text has no terminating zero, so it is
    // copied by length while the BIO is alive.
    const long len = BIO_get_mem_data(bio.get(), &data);
    public_pem_.assign(data, static_cast<std::size_t>(len));
}

std::string SigningKey::sign(const std::string& message) const {
    Key key = load_private(private_der_);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // An Ed25519 signature always has 64 bytes. len goes in as the room available and comes back
    // as the bytes written.
    std::string signature(64, '\0');
    std::size_t len = signature.size();
    // No digest is named because Ed25519 does its own hashing. OpenSSL supports it only through
    // the one-shot EVP_DigestSign, not through update calls.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

// Members are initialised in declaration order, so the directory exists before the path below it
// is formed and the key before its PEM is written. The updates directory is only named here, not
// created.
FakeGitHub::FakeGitHub()
    : server_({"api.github.com", "github.com", "objects.githubusercontent.com"}),
      updates_dir_(dir_.path() / "data" / "updates") {
    std::ofstream(dir_.path() / "release-public-key.pem") << key_.public_pem();
}

Config FakeGitHub::config() const {
    Config config;
    config.set("APPLICATION_VERSION", "1.2");
    config.set("UPDATE_CHECK_ENABLED", true);
    config.set("UPDATE_REPOSITORY", std::string(OWNER) + "/" + REPO);
    config.set("UPDATE_GITHUB_TOKEN", "");
    config.set("UPDATE_GITHUB_TOKEN_FILE",
               (dir_.path() / "data" / ".github-update-token").string());
    config.set("UPDATE_GITHUB_API_VERSION", "2026-03-10");
    config.set("UPDATE_REQUIRE_IMMUTABLE", true);
    config.set("UPDATE_DIR", updates_dir_.string());
    config.set("UPDATE_PUBLIC_KEY_PATH", (dir_.path() / "release-public-key.pem").string());
    config.set("UPDATE_TIMEOUT_SECONDS", 10);
    config.set("UPDATE_CHECK_INTERVAL_HOURS", 24.0);
    config.set("UPDATE_INITIAL_DELAY_SECONDS", 30.0);
    config.set("UPDATE_MAX_DOWNLOAD_BYTES", 67108864);
    config.set("UPDATE_MAX_UNPACKED_BYTES", 268435456);
    // Kept in a named variable because items() refers to the object, and a temporary could be gone
    // before the loop ends. These values are applied last, so they win over those set above.
    const nlohmann::json overrides = server_.overrides();
    for (const auto& [key, value] : overrides.items()) config.set(key, value);
    return config;
}

std::string FakeGitHub::latest_path() const {
    return std::string("/repos/") + OWNER + "/" + REPO + "/releases/latest";
}

// For v1.3 this gives
// /ostrevin/quorvanta-releases/releases/download/v1.3/quorvanta-update-v1.3.zip. The tag enters
// twice and is not escaped.
std::string FakeGitHub::download_path(const std::string& tag) const {
    return std::string("/") + OWNER + "/" + REPO + "/releases/download/" + tag +
           "/quorvanta-update-" + tag + ".zip";
}

std::string FakeGitHub::asset_api_path() const {
    return std::string("/repos/") + OWNER + "/" + REPO + "/releases/assets/" +
           std::to_string(ASSET_ID);
}

// Size and digest are computed from the archive, so the document is consistent until a test edits
// it. The extra pair of braces around the asset makes "assets" an array holding one object.
nlohmann::json FakeGitHub::release(const std::string& tag, const std::string& archive) const {
    const std::string name = "quorvanta-update-" + tag + ".zip";
    return {{"draft", false},
            {"prerelease", false},
            {"immutable", true},
            {"tag_name", tag},
            {"published_at", "2026-12-01T10:00:00Z"},
            {"assets",
             {{{"name", name},
               {"size", archive.size()},
               {"digest", "sha256:" + crypto::sha256_hex(archive)},
               {"browser_download_url", "https://github.com" + download_path(tag)},
               {"url", "https://api.github.com" + asset_api_path()},
               {"id", ASSET_ID}}}}};
}

void FakeGitHub::publish(const nlohmann::json& release, const std::string& archive) {
    // Serialised once, and the handler keeps its own copy, so later changes to the release have no
    // effect.
    const std::string document = release.dump();
    server_.on("GET", latest_path(), [document](const httplib::Request&, httplib::Response& res) {
        res.set_content(document, "application/json");
    });
    // Captures the archive by value because the handlers outlive this call.
    const auto serve = [archive](const httplib::Request&, httplib::Response& res) {
        res.set_content(archive, "application/octet-stream");
    };
    // Tests may publish a document with a missing or non-string tag. Then there is no download
    // path to register, but the API path, which does not depend on the tag, still works.
    if (release.contains("tag_name") && release["tag_name"].is_string()) {
        server_.on("GET", download_path(release["tag_name"].get<std::string>()), serve);
    }
    server_.on("GET", asset_api_path(), serve);
}

std::map<std::string, std::string> read_tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            // Keys use forward slashes on every platform. Directories are skipped, so an empty one
            // leaves no trace in the result.
            out[fs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
        }
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A file that cannot be opened or measured gives an empty string, the same as an empty file.
    if (!in || ec) return out;
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    // Trims to the bytes actually read, in case the file shrank after it was measured.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

}  // namespace quorvanta
