#pragma once
// SHA-256, HMAC-SHA256 and random UUIDs on OpenSSL libcrypto.
//
// These fail only when OpenSSL cannot allocate or has no entropy; that throws
// std::runtime_error (a job turns it into `Other`).

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tavik {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_bytes(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

std::string to_lower_hex(std::span<const unsigned char> bytes);
std::string to_lower_hex(std::string_view bytes);

// Streaming SHA-256 for data that does not fit in memory at once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    void update(std::span<const unsigned char> data);
    // The digest of everything passed to update; the hasher then starts over empty.
    Sha256Digest finish();
    std::string finish_hex();

private:
    EVP_MD_CTX* ctx_;
};

// 32 raw bytes. The digest overload takes a previous HMAC as key (signing-key chains).
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
Sha256Digest hmac_sha256(const Sha256Digest& key, std::string_view data);

// Random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case (y is 8–b).
std::string uuid_v4();

}  // namespace tavik
