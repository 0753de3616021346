#pragma once
// The AES-256-GCM cipher context shared by the one-shot seal and open and by the streaming
// cipher of large files.

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvanta::crypto {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

/// The length of a GCM authentication tag.
inline constexpr std::size_t GCM_TAG_BYTES = 16;

/// The bytes of a text, as OpenSSL reads them.
inline const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

/*
** A context started for AES-256-GCM with a 32-byte key and a 12-byte nonce, to encrypt or to
** decrypt. Throws std::invalid_argument for other sizes and std::runtime_error when OpenSSL
** cannot start it.
*/
CipherPtr gcm_context(std::string_view key, std::string_view nonce, bool encrypt);

}  // namespace quorvanta::crypto
