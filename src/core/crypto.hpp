#pragma once
/// Digests, random bytes, encodings and constant-time comparison (OpenSSL).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::crypto {

/// Raw 32-byte SHA-256.
std::string sha256(std::string_view data);
/// SHA-256 in lowercase hexadecimal.
std::string sha256_hex(std::string_view data);

/// SHA-256 over data given in pieces (files read in chunks).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    /// The digest in lowercase hexadecimal; the stream is finished afterwards.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// What checking an Ed25519 signature against a PEM public key found.
enum class SignatureCheck {
    valid,
    bad_signature,   ///< the key is an Ed25519 key, and the signature does not verify
    unreadable_key,  ///< the text is not a PEM public key
    wrong_key_type,  ///< a public key of another algorithm
};

/// Verifies a raw 64-byte Ed25519 signature of `message` with a PEM ("PUBLIC KEY") key.
SignatureCheck ed25519_verify(std::string_view public_key_pem, std::string_view message,
                              std::string_view signature);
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
