/*
 * Wraps OpenSSL for digests, HMAC, Ed25519 checks, random bytes and AES-256-GCM, and implements
 * hexadecimal and Base64 by hand. The digest, HMAC and random functions return raw bytes, and
 * their text variants pass those bytes through hex() or the Base64 encoder. Failures take two
 * forms: an operation that should succeed throws std::runtime_error, while input that fails to
 * decode, verify or open is reported through the return value. OpenSSL handles created here are
 * held in smart pointers, so early returns and exceptions release them. Only the SHA-256 algorithm
 * handle is kept for the life of the process.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/gcm_cipher.hpp"

namespace quorvanta::crypto {

namespace {

// Looked up once: finding the algorithm again for every digest costs more than hashing a short
// text, and identities are hashed once per imported row. The handle is shared read-only.
const EVP_MD* sha256_algorithm() {
    // Initialising a function-local static is thread-safe, and it happens once: a failed fetch
    // leaves a null pointer that later calls see too, hence the null check in sha256().
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

}  // namespace

std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const EVP_MD* algorithm = sha256_algorithm();
    if (algorithm == nullptr ||
        EVP_Digest(data.data(), data.size(), digest, &len, algorithm, nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

// Defined here so that the header needs no OpenSSL types. The context carries the running hash
// between update() calls.
struct Sha256Stream::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free};
};

// Leaves the context ready for update(); finishing without any update gives the digest of empty
// input.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
    if (!state_->context ||
        EVP_DigestInit_ex(state_->context.get(), sha256_algorithm(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// State type.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
    if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

// Finalising ends the context's hash, and nothing here initialises it again, so call this once and
// make no update() afterwards. Hash further data with a new stream.
std::string Sha256Stream::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &len) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Works in stages, each with its own result: parse the PEM text, check the key's algorithm, then
// verify. Callers can therefore tell a key problem from a signature that does not match.
SignatureCheck ed25519_verify(std::string_view public_key_pem, std::string_view message,
                              std::string_view signature) {
    // The memory BIO reads the caller's buffer in place without copying it, which is enough
    // because the key is parsed before this function returns.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
    if (!bio) return SignatureCheck::unreadable_key;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        // OpenSSL keeps errors in a per-thread queue. Clearing it stops this expected failure from
        // being mistaken for the error of a later, unrelated call.
        ERR_clear_error();
        return SignatureCheck::unreadable_key;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return SignatureCheck::wrong_key_type;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it. For the same reason the message is verified in one call instead of
    // in pieces.
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return SignatureCheck::bad_signature;
    }
    const int verified = EVP_DigestVerify(
        context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    ERR_clear_error();
    // EVP_DigestVerify returns 1 only for a match; zero and negative values both count as a bad
    // signature.
    return verified == 1 ? SignatureCheck::valid : SignatureCheck::bad_signature;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &len) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // A request for zero bytes skips the generator and returns an empty string.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("The secure random source failed.");
    }
    return out;
}

std::string random_hex(std::size_t n_bytes) { return hex(random_bytes(n_bytes)); }

// The length counts random bytes, not characters: 32 bytes give 43 characters of text.
std::string token_urlsafe(std::size_t n_bytes) { return base64url_encode(random_bytes(n_bytes)); }

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Iterating as unsigned char keeps bytes from 0x80 up from becoming negative, which would make
    // the table index invalid.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

namespace {

constexpr char standard_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit alphabet indexes, highest first. One
// or two bytes left over give two or three characters, filled up to four with '=' when padding is
// wanted.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes reserve 8 characters. Without padding this is an
    // upper bound.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The lone byte sits in the top 8 of the 24 bits, so its last 4 bits are followed by
        // zeros: "M" (0x4D) gives indexes 19 and 16, written "TQ==".
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Inverts the alphabet into a lookup table, then collects 6 bits per character and emits a byte
// whenever 8 are available. Use the output only when this returns true: a bad character found
// midway leaves the bytes decoded so far in it.
bool decode(std::string_view text, const char* alphabet, std::string& out) {
    int table[256];
    for (int& t : table) t = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One character beyond a full group carries only 6 bits, too few for a byte, so no encoder
    // produces that length.
    if (text.size() % 4 == 1) return false;
    out.clear();
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int v = table[c];
        if (v < 0) return false;
        // Older bits shift out of the top of the unsigned buffer harmlessly, as only the newest
        // few are still needed. For "TQ" the buffer reaches 19 * 64 + 16 = 1232 with 12 bits;
        // shifting right by 4 gives 77, which is "M".
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return true;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_alphabet, false); }

bool base64url_decode(std::string_view text, std::string& out) {
    return decode(text, url_alphabet, out);
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }

bool base64_decode(std::string_view text, std::string& out) {
    return decode(text, standard_alphabet, out);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp does not stop at the first difference, so timing does not show where the
    // inputs diverge. Empty views are answered before their pointers, which may be null, are used.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Feeds the associated data first, then the plaintext, then reads the tag; GCM requires this
// order. The associated data is authenticated but not included in the result, so the opener must
// supply the same bytes. A nonce must not be used twice with the same key, and the caller has to
// ensure that.
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view associated_data) {
    CipherPtr context = gcm_context(key, nonce, true);
    int n = 0;
    if (!associated_data.empty() &&
        EVP_EncryptUpdate(context.get(), nullptr, &n, bytes_of(associated_data),
                          static_cast<int>(associated_data.size())) != 1) {
        throw std::runtime_error("AES-256-GCM failed");
    }
    // Room for ciphertext and tag together: GCM ciphertext is as long as its plaintext, so 20
    // bytes seal to 36.
    std::string out(plaintext.size() + GCM_TAG_BYTES, '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(context.get(), cursor, &written, bytes_of(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
        throw std::runtime_error("AES-256-GCM failed");
    }
    int last = 0;
    if (EVP_EncryptFinal_ex(context.get(), cursor + written, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES,
                            cursor + written + last) != 1) {
        throw std::runtime_error("AES-256-GCM failed");
    }
    out.resize(static_cast<std::size_t>(written + last) + GCM_TAG_BYTES);
    return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce,
                                           std::string_view sealed,
                                           std::string_view associated_data) {
    // Anything shorter than a tag cannot be sealed data, and the check keeps the subtraction below
    // from wrapping. Exactly one tag length is a valid seal of empty plaintext.
    if (sealed.size() < GCM_TAG_BYTES) return std::nullopt;
    CipherPtr context = gcm_context(key, nonce, false);
    const std::string_view ciphertext = sealed.substr(0, sealed.size() - GCM_TAG_BYTES);
    // Copied because the OpenSSL control call takes a non-const pointer.
    std::string tag(sealed.substr(ciphertext.size()));
    int n = 0;
    if (!associated_data.empty() &&
        EVP_DecryptUpdate(context.get(), nullptr, &n, bytes_of(associated_data),
                          static_cast<int>(associated_data.size())) != 1) {
        return std::nullopt;
    }
    std::string out(ciphertext.size(), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(context.get(), cursor, &written, bytes_of(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1) {
        return std::nullopt;
    }
    int last = 0;
    // The expected tag must be set before the final step, which does the comparison. Bytes
    // decrypted above are unauthenticated until then, so they stay in the local buffer and are
    // returned only once it succeeds. An empty plaintext comes back as an empty string, distinct
    // from std::nullopt.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), cursor + written, &last) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

}  // namespace quorvanta::crypto
