/*
 * Provides OpenSSL-backed hashing helpers: lowercase hex encoding, an incremental SHA-256 that
 * owns an EVP digest context, one-shot SHA-256 and HMAC-SHA256, and random version-4 UUIDs. Each
 * OpenSSL failure, including a digest whose written length differs from the output array's size,
 * is thrown as std::runtime_error naming the step. A moved-from Sha256 holds a null context, which
 * EVP_MD_CTX_free accepts. finish re-initialises the context, so one object can hash several
 * messages one after another.
 */
#include "core/crypto.hpp"

#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tavik {

namespace {

[[noreturn]] void openssl_failed(const char* what) {
    throw std::runtime_error(std::string("OpenSSL ") + what + " failed");
}

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) openssl_failed("SHA-256 init");
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Two characters per byte, high nibble first: 0xAB becomes "ab" and 0x05 becomes "05".
std::string to_lower_hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::string to_lower_hex(std::string_view bytes) {
    // Reinterpreting as unsigned char makes bytes above 0x7F index kHex by their value; a signed
    // char would shift to a negative number.
    return to_lower_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// ---- SHA-256 --------------------------------------------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) openssl_failed("EVP_MD_CTX_new");
    // The destructor does not run when a constructor throws, so the context is freed here before
    // rethrowing.
    try {
        init(ctx_);
    } catch (...) {
        EVP_MD_CTX_free(ctx_);
        throw;
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // The self-assignment check keeps a Sha256 from freeing its own context and then taking back
    // the freed pointer.
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) openssl_failed("SHA-256 update");
}

void Sha256::update(std::span<const unsigned char> data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) openssl_failed("SHA-256 update");
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
        openssl_failed("SHA-256 final");
    // Re-initialising starts a fresh message, so the next update does not continue the one just
    // finished.
    init(ctx_);
    return out;
}

std::string Sha256::finish_hex() { return to_lower_hex(finish()); }

Sha256Digest sha256_bytes(std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size())
        openssl_failed("SHA-256");
    return out;
}

std::string sha256_hex(std::string_view data) { return to_lower_hex(sha256_bytes(data)); }

// ---- HMAC -----------------------------------------------------------------------------------

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // HMAC() with a null key pointer would pick a static buffer; an empty key is legal.
    static const char kEmpty = 0;
    const void* k = key.empty() ? &kEmpty : key.data();
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
             &len) == nullptr ||
        len != out.size())
        openssl_failed("HMAC-SHA256");
    return out;
}

// The raw digest bytes serve as the key, so one HMAC's output can key the next without hex
// encoding.
Sha256Digest hmac_sha256(const Sha256Digest& key, std::string_view data) {
    return hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                       data);
}

// ---- UUID -----------------------------------------------------------------------------------

std::string uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) openssl_failed("RAND_bytes");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    // Dashes go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 hex groups, 36 characters in all.
    // The first digit of the third group is always 4, and the first digit of the fourth group is
    // 8, 9, a or b.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace tavik
