/*
 * Seals access URLs with AES-256-GCM under a key file on this machine and opens them again.
 * Sealing may create the key, while opening only reads it, since a new key could not open an old
 * seal. The connection key is bound into the seal but not stored in it, so the caller must pass
 * the same one to encrypt_access_url and decrypt_access_url.
 */
#include "bank/simplefin_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bank/simplefin_common.hpp"
#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr const char* SYMLINK = "Refused to use a symlink as the SimpleFIN credential key.";
constexpr const char* MISSING =
    "The local SimpleFIN credential key is missing; reconnect the bridge.";
constexpr const char* UNREADABLE = "The local SimpleFIN credential key could not be read.";
constexpr const char* CORRUPT = "The local SimpleFIN credential key is corrupt.";
constexpr const char* UNDECRYPTABLE =
    "The stored SimpleFIN access URL could not be decrypted; reconnect it.";

// Makes each missing folder of `folder` owner-only. False when one cannot be made.
bool make_private_folders(const fs::path& folder) {
    if (folder.empty()) return true;
    std::error_code error;
    if (fs::is_directory(folder, error)) return true;
    // Parents come first, as mkdir makes one level only; the empty path ends the recursion for
    // relative paths.
    if (!make_private_folders(folder.parent_path())) return false;
    // EEXIST counts as success because another process may have made the folder since the check
    // above.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Creates `path` holding `bytes`, owner-only, only when nothing is there yet; never follows a
// link, and appears whole or not at all. Returns false when the path already existed; throws
// SimpleFinError UNREADABLE when the file system refuses.
bool create_private_file_once(const fs::path& path, std::string_view bytes) {
    try {
        return posix_file::create_new_file(path, bytes, 0600);
    } catch (const std::system_error&) {
        throw SimpleFinError(UNREADABLE);
    }
}

// Reads at most one byte more than a key, refusing links. Throws on every failure but absence.
std::optional<std::string> read_key_file(const fs::path& path) {
    struct stat info {};
    // lstat examines the link itself, so a link is reported as such, even a dangling one.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw SimpleFinError(UNREADABLE);
    }
    if (S_ISLNK(info.st_mode)) throw SimpleFinError(SYMLINK);
    std::error_code error;
    // O_NOFOLLOW covers a link put in place after lstat; open then fails with ELOOP.
    const posix_file::Fd fd = posix_file::open_file(path, O_RDONLY | O_NOFOLLOW, 0, error);
    if (!fd) {
        if (error.value() == ELOOP) throw SimpleFinError(SYMLINK);
        if (error.value() == ENOENT) return std::nullopt;
        throw SimpleFinError(UNREADABLE);
    }
    std::string bytes;
    char buffer[KEY_BYTES + 1];
    // Short reads add up until the file ends or exceeds 32 bytes; a longer file therefore fails
    // the exact size check in checked_key.
    while (bytes.size() <= KEY_BYTES) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SimpleFinError(UNREADABLE);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string checked_key(std::optional<std::string> bytes) {
    // Reached when the file vanishes after another process won the race to create it.
    if (!bytes) throw SimpleFinError(UNREADABLE);
    if (bytes->size() != KEY_BYTES) throw SimpleFinError(CORRUPT);
    return std::move(*bytes);
}

}  // namespace

std::string new_connection_key() { return "sfb_" + crypto::token_urlsafe(18); }

std::string access_url_fingerprint(std::string_view access_url) {
    return crypto::sha256_hex(access_url);
}

std::string credential_key(const fs::path& path, bool create) {
    // A damaged key throws and is never replaced, because a new one would make the existing seals
    // unreadable.
    if (auto existing = read_key_file(path)) return checked_key(std::move(existing));
    if (!create) throw SimpleFinError(MISSING);
    if (!make_private_folders(path.parent_path())) throw SimpleFinError(UNREADABLE);
    const std::string key = crypto::random_bytes(KEY_BYTES);
    if (create_private_file_once(path, key)) return key;
    // Another process made the key first: that one is the key.
    return checked_key(read_key_file(path));
}

std::string encrypt_access_url(const fs::path& key_path, std::string_view connection_key,
                               std::string_view access_url) {
    const std::string key = credential_key(key_path, /*create=*/true);
    // GCM must not reuse a nonce under one key, so each call draws a new one, and sealing the same
    // URL twice gives different text.
    const std::string nonce = crypto::random_bytes(NONCE_BYTES);
    // The nonce leads so that decrypt_access_url can split it off: a 100-byte URL gives 12 + 100 +
    // 16 = 128 bytes, or 172 characters with padding.
    std::string encoded = crypto::base64url_encode(
        nonce + crypto::aes256_gcm_seal(key, nonce, access_url, connection_key));
    while (encoded.size() % 4 != 0) encoded.push_back('=');
    return encoded;
}

std::string decrypt_access_url(const fs::path& key_path, std::string_view connection_key,
                               std::string_view ciphertext) {
    const std::string key = credential_key(key_path, /*create=*/false);
    std::string sealed;
    // Anything below 28 bytes cannot hold a nonce and a 16-byte tag.
    if (!crypto::base64url_decode(ciphertext, sealed) || sealed.size() < NONCE_BYTES + 16) {
        throw SimpleFinError(UNDECRYPTABLE);
    }
    const auto plain =
        crypto::aes256_gcm_open(key, std::string_view(sealed).substr(0, NONCE_BYTES),
                                std::string_view(sealed).substr(NONCE_BYTES), connection_key);
    // A different key, a different connection key and altered bytes all end in this one message.
    if (!plain || !text::is_valid_utf8(*plain)) throw SimpleFinError(UNDECRYPTABLE);
    return *plain;
}

}  // namespace quorvanta::bank
