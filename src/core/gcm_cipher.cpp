/*
 * Builds an OpenSSL context in two stages, cipher and nonce length first, then key and nonce;
 * CipherPtr owns it from the start, so a failed call frees it before the exception leaves.
 */
#include "core/gcm_cipher.hpp"

#include <stdexcept>

namespace quorvanta::crypto {

CipherPtr gcm_context(std::string_view key, std::string_view nonce, bool encrypt) {
    if (key.size() != 32 || nonce.size() != 12) {
        throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    }
    CipherPtr context(EVP_CIPHER_CTX_new());
    // The nonce length is set before the second initialisation, which reads the nonce.
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce),
                          encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("AES-256-GCM could not start");
    }
    return context;
}

}  // namespace quorvanta::crypto
