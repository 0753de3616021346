/*
 * Encrypts or decrypts AES-256-GCM data block by block over one OpenSSL context, and derives keys
 * with scrypt. The constructor feeds in the associated data, update passes the blocks through in
 * order, and finish_tag or finish_verify ends the stream, depending on the direction. The state's
 * direction and finished flag refuse calls that break this order. The scrypt function stands apart
 * and keeps no state.
 */
#include "core/crypto_stream.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/gcm_cipher.hpp"

namespace quorvanta::crypto {

struct Aes256GcmStream::State {
    CipherPtr context;
    Direction direction;
    bool finished = false;
};

Aes256GcmStream::Aes256GcmStream(Direction direction, std::string_view key, std::string_view nonce,
                                 std::string_view associated_data)
    : state_(std::make_unique<State>(
          State{gcm_context(key, nonce, direction == Direction::encrypt), direction})) {
    int n = 0;
    // A null output pointer tells OpenSSL that the input is associated data, authenticated but not
    // output. It has to go in before the first block.
    const int ok =
        direction == Direction::encrypt
            ? EVP_EncryptUpdate(state_->context.get(), nullptr, &n, bytes_of(associated_data),
                                static_cast<int>(associated_data.size()))
            : EVP_DecryptUpdate(state_->context.get(), nullptr, &n, bytes_of(associated_data),
                                static_cast<int>(associated_data.size()));
    if (!associated_data.empty() && ok != 1) throw std::runtime_error("AES-256-GCM failed");
}

Aes256GcmStream::~Aes256GcmStream() = default;

std::string Aes256GcmStream::update(std::string_view block) {
    if (state_->finished) throw std::logic_error("AES-256-GCM stream is finished");
    std::string out(block.size(), '\0');
    if (block.empty()) return out;
    int written = 0;
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    const int ok = state_->direction == Direction::encrypt
                       ? EVP_EncryptUpdate(state_->context.get(), cursor, &written, bytes_of(block),
                                           static_cast<int>(block.size()))
                       : EVP_DecryptUpdate(state_->context.get(), cursor, &written, bytes_of(block),
                                           static_cast<int>(block.size()));
    // GCM is a stream mode: every byte in gives one byte out at once.
    if (ok != 1 || static_cast<std::size_t>(written) != block.size()) {
        throw std::runtime_error("AES-256-GCM failed");
    }
    return out;
}

std::string Aes256GcmStream::finish_tag() {
    if (state_->finished || state_->direction != Direction::encrypt) {
        throw std::logic_error("AES-256-GCM stream cannot give a tag");
    }
    // Set before OpenSSL is called, so a failure below also ends the stream.
    state_->finished = true;
    unsigned char rest[16];
    int last = 0;
    std::string tag(GCM_TAG_BYTES, '\0');
    // The tag can be read only after the final call, hence the order. GCM holds back no partial
    // block, so nothing lands in rest.
    if (EVP_EncryptFinal_ex(state_->context.get(), rest, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES,
                            tag.data()) != 1) {
        throw std::runtime_error("AES-256-GCM failed");
    }
    return tag;
}

bool Aes256GcmStream::finish_verify(std::string_view tag) {
    if (state_->finished || state_->direction != Direction::decrypt) {
        throw std::logic_error("AES-256-GCM stream cannot check a tag");
    }
    state_->finished = true;
    // A tag of another length is a failed check rather than an error, and the stream is finished
    // all the same.
    if (tag.size() != GCM_TAG_BYTES) return false;
    std::string expected(tag);
    unsigned char rest[16];
    int last = 0;
    // The expected tag must be set before the final call, which does the comparison.
    return EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES,
                               expected.data()) == 1 &&
           EVP_DecryptFinal_ex(state_->context.get(), rest, &last) == 1;
}

std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                   std::uint64_t r, std::uint64_t p, std::size_t length) {
    // OpenSSL's own cap (32 MiB) is below what these costs need: the large table of 128 * r * n
    // bytes plus the p blocks of 128 * r bytes, with room to spare.
    const std::uint64_t needed = 128 * r * (n + p + 2);
    // With n = 32768, r = 8 and p = 1, needed is 1024 * 32771 = 33557504 bytes, just over 32 MiB;
    // the extra 1 MiB makes the limit 34606080.
    const std::uint64_t allowed = needed + (std::uint64_t{1} << 20);
    std::string key(length, '\0');
    if (EVP_PBE_scrypt(password.data(), password.size(), bytes_of(salt), salt.size(), n, r, p,
                       allowed, reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1) {
        throw std::runtime_error("scrypt key derivation failed");
    }
    return key;
}

}  // namespace quorvanta::crypto
