#pragma once
/// Digests, random bytes, encodings and constant-time comparison (OpenSSL).

#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::crypto {

/// Raw 32-byte SHA-256.
std::string sha256(std::string_view data);
/// SHA-256 in lowercase hexadecimal.
std::string sha256_hex(std::string_view data);
/// Raw HMAC-SHA256.
std::string hmac_sha256(std::string_view key, std::string_view data);

/// `n` bytes from the operating system's secure random source. Throws on failure.
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t n_bytes);
/// `n_bytes` random bytes in URL-safe Base64 without padding.
std::string token_urlsafe(std::size_t n_bytes);

std::string hex(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
/// Decodes URL-safe Base64 with or without padding; false on bad input.
bool base64url_decode(std::string_view text, std::string& out);
std::string base64_encode(std::string_view bytes);
bool base64_decode(std::string_view text, std::string& out);

/// Compares in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

/// AES-256-GCM with a 32-byte key and a 12-byte nonce: the ciphertext followed by its 16-byte
/// tag. Throws std::invalid_argument for a key or nonce of another length.
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view associated_data);
/// The plaintext of `sealed` (ciphertext and tag), or std::nullopt when it does not verify.
std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce,
                                           std::string_view sealed,
                                           std::string_view associated_data);

}  // namespace quorvanta::crypto
