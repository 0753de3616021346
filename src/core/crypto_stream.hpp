#pragma once
/// Encryption of files too large to hold (AES-256-GCM in blocks) and the scrypt key derivation
/// (OpenSSL).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvanta::crypto {

/*
** AES-256-GCM over data given in blocks, for files too large to hold: the associated data first,
** then each block in order (each answer is exactly as long as its block), then the tag. Throws
** std::invalid_argument for a key or nonce of another length, std::runtime_error when OpenSSL
** fails.
*/
class Aes256GcmStream {
public:
    enum class Direction { encrypt, decrypt };
    Aes256GcmStream(Direction direction, std::string_view key, std::string_view nonce,
                    std::string_view associated_data);
    ~Aes256GcmStream();
    Aes256GcmStream(const Aes256GcmStream&) = delete;
    Aes256GcmStream& operator=(const Aes256GcmStream&) = delete;
    /// The ciphertext (or, decrypting, the unauthenticated plaintext) of the next block.
    std::string update(std::string_view block);
    /// Encrypting: the 16-byte tag; the stream is finished afterwards.
    std::string finish_tag();
    /// Decrypting: true when `tag` authenticates everything given; finished afterwards.
    bool finish_verify(std::string_view tag);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/*
** The scrypt key of `password` and `salt` with cost `n`, block size `r` and parallelism `p`,
** `length` bytes long. The derivation may use the working memory these values need (128 * r * n
** bytes and a little more). Throws std::runtime_error when OpenSSL refuses them.
*/
std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                   std::uint64_t r, std::uint64_t p, std::size_t length);

}  // namespace quorvanta::crypto
