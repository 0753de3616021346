#pragma once
/// The machine-local credential store of bridge connections: the key file (32 random bytes,
/// owner-only, made once), the access URL sealed with AES-256-GCM under it, the connection key
/// that the seal is bound to, and the fingerprint that finds a stored access URL again.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanta::bank {

/// A new connection key: "sfb_" and 24 URL-safe characters drawn from 18 random bytes.
std::string new_connection_key();

/// Lowercase hex SHA-256 of the access URL, to recognise it without keeping it.
std::string access_url_fingerprint(std::string_view access_url);

/*
** The 32-byte key at `path`. With `create`, a missing file is made (parent folders owner-only,
** the key written to a private temporary file and linked into place, so a racing creator reads
** the winner's key and nobody ever reads a partly written one). Throws SimpleFinError "Refused
** to use a symlink as the SimpleFIN credential key.", "The local SimpleFIN credential key is
** missing; reconnect the bridge.", "The local SimpleFIN credential key could not be read." or
** "The local SimpleFIN credential key is corrupt."
*/
std::string credential_key(const std::filesystem::path& path, bool create);

/// Seals the access URL with the key at `key_path` (made when missing), bound to the connection
/// key: URL-safe Base64 with padding of the nonce, the ciphertext and its tag.
std::string encrypt_access_url(const std::filesystem::path& key_path,
                               std::string_view connection_key, std::string_view access_url);

/// Opens a stored seal; never makes the key file. Throws the key's SimpleFinError, or "The
/// stored SimpleFIN access URL could not be decrypted; reconnect it."
std::string decrypt_access_url(const std::filesystem::path& key_path,
                               std::string_view connection_key, std::string_view ciphertext);

}  // namespace quorvanta::bank
