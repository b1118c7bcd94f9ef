/*
 * Checks the SHA-256, HMAC-SHA-256, hex and UUID helpers against fixed vectors and against each
 * other. One-shot and streaming hashing must agree, and a hasher starts over after finish and
 * keeps working after a move. Hex output is lowercase with two digits per byte, and uuid_v4 yields
 * distinct version-4 strings.
 */
#include "core/crypto.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(CryptoSha256, KnownVectors) {
    struct Case {
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The hex helper and the byte digest passed through to_lower_hex must give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.data), c.hex);
        EXPECT_EQ(to_lower_hex(sha256_bytes(c.data)), c.hex);
    }
}

TEST(CryptoSha256, StreamingMatchesOneShotAndStartsOver) {
    const std::string data(100'003, 'x');
    Sha256 h;
    // Uneven pieces, including an empty one.
    std::size_t pos = 0;
    // Piece sizes straddle the 64-byte block: an empty piece, one byte, one short of a block,
    // exactly one block, one over, and a large run.
    for (std::size_t step : {0u, 1u, 63u, 64u, 65u, 4096u}) {
        h.update(std::string_view(data).substr(pos, step));
        pos += step;
    }
    // The remaining 100003 - 4289 = 95714 bytes go in as one last piece.
    h.update(std::string_view(data).substr(pos));
    EXPECT_EQ(h.finish_hex(), sha256_hex(data));

    // After finish the hasher is empty again.
    h.update("abc");
    EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A second finish with nothing fed gives the empty-input digest, which shows that finish
    // resets the state.
    EXPECT_EQ(h.finish_hex(), sha256_hex(""));

    // h was just finished, so the moved-to hasher starts empty. The byte-span update must hash the
    // same as the text abc.
    Sha256 moved = std::move(h);
    const unsigned char bytes[] = {'a', 'b', 'c'};
    moved.update(std::span<const unsigned char>(bytes));
    EXPECT_EQ(moved.finish(), sha256_bytes("abc"));
}

TEST(CryptoHex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(to_lower_hex(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
    EXPECT_EQ(to_lower_hex(std::string_view()), "");
}

// RFC 4231 test cases 1, 2 and 6 (key longer than the block size).
TEST(CryptoHmac, Rfc4231Vectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower_hex(hmac_sha256(c.key, c.data)), c.hex);
    }
    // An empty key is a valid key (all zero padding), not an error.
    EXPECT_EQ(to_lower_hex(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoHmac, DigestKeyOverloadUsesTheRawBytes) {
    const Sha256Digest k1 = hmac_sha256("secret", "20260101");
    // The same 32 digest bytes as a string key; both overloads must treat them identically.
    const std::string raw(reinterpret_cast<const char*>(k1.data()), k1.size());
    EXPECT_EQ(hmac_sha256(k1, "region"), hmac_sha256(raw, "region"));
}

TEST(CryptoUuid, Version4TextForm) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = uuid_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // All thousand ids matched the version-4 pattern, and none repeated.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tavik
