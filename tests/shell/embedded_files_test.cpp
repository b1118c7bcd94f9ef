/*
 * Tests the embedded page-asset table and its lookup. EmbeddedFiles resolves a request path to a
 * table entry, falling back when there is no exact match. serve decodes that entry's brotli bytes
 * into a body and attaches the content-security policy only to HTML. mime_type_for picks a type
 * from the key's extension. Several tests compare page_assets() with the built files under
 * TAVIK_PAGE_DIST_DIR, so they pass only when the table and that build agree. Others check
 * index.html's script and style tags, the PNG headers, that page_script_hashes matches the SHA-256
 * of every script, and that brotli_decode rejects damaged streams.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "shell/embedded_files.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_config.hpp"

namespace tavik::shell {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes in binary mode, so no newline translation happens and the
// comparison with decoded entries is byte-exact.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Turns a built file's path into a table key: "/" plus its path relative to the dist folder, with
// forward slashes. For example, DIST/assets/app.js becomes "/assets/app.js".
std::string key_of(const fs::path& file) {
    return "/" + fs::relative(file, TAVIK_PAGE_DIST_DIR).generic_string();
}

TEST(EmbeddedFilesTest, ResolvesRequestedPathsWithTheDocumentedFallbacks) {
    // Entries carry only keys here; resolve needs no bytes, so empty spans and zero sizes are
    // enough.
    const EmbeddedFile table[] = {
        {"/index.html", {}, 0},      {"/about.html", {}, 0}, {"/guide/index.html", {}, 0},
        {"/assets/app.js", {}, 0},   {"/logo.png", {}, 0},
    };
    EmbeddedFiles files(table);
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/assets/app.js", "/assets/app.js"},
        {"/logo.png", "/logo.png"},
        {"/about", "/about.html"},             // + ".html"
        {"/guide", "/guide/index.html"},       // + "/index.html"
        {"/", "/index.html"},                  // nothing else matches: the page
        {"/devices", "/index.html"},           // an in-page route reloads to the page
        {"/assets/missing.js", "/index.html"},
        {"/LOGO.PNG", "/index.html"},          // keys are exact
    };
    for (const auto& c : cases) {
        const EmbeddedFile* f = files.resolve(c.path);
        ASSERT_NE(f, nullptr) << c.path;
        EXPECT_EQ(f->key, c.key) << c.path;
    }
    // Without "/index.html" in the table the last fallback has nothing to return. resolve then
    // gives null, and serve fails instead of sending some other file.
    const EmbeddedFile no_index[] = {{"/logo.png", {}, 0}};
    EXPECT_EQ(EmbeddedFiles(no_index).resolve("/devices"), nullptr);
    EXPECT_FALSE(EmbeddedFiles(no_index).serve("/devices", "csp"));
}

TEST(EmbeddedFilesTest, ContentTypesFitTheFiles) {
    struct Case {
        const char* key;
        const char* mime;
    } cases[] = {
        {"/index.html", "text/html"},      {"/assets/index-a.js", "text/javascript"},  // module scripts need a JS type
        {"/assets/index-b.css", "text/css"}, {"/logo.png", "image/png"},
        {"/a/B.SVG", "image/svg+xml"},     {"/font.woff2", "font/woff2"},
        {"/data.bin", "application/octet-stream"}, {"/README", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    // The type follows the extension of the last path segment, matched without case. "/a/B.SVG" is
    // SVG, while "/dir.d/file" and "/README" have no extension and fall to octet-stream.
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.key), c.mime) << c.key;
}

TEST(EmbeddedFilesTest, OnlyHtmlCarriesThePolicy) {
    EmbeddedFiles files(page_assets());
    // The policy is built once from the script hashes and handed to every serve call.
    const std::string csp = content_security_policy(page_script_hashes());
    for (const auto& f : page_assets()) {
        // serve must succeed for every table key and keep that key. The policy travels only with
        // .html responses; scripts, styles and images come back with no csp at all.
        auto served = files.serve(f.key, csp);
        ASSERT_TRUE(served) << f.key << ": " << served.error().display();
        EXPECT_EQ(served->key, f.key);
        if (f.key.ends_with(".html")) EXPECT_EQ(served->csp, csp) << f.key;
        else EXPECT_EQ(served->csp, std::nullopt) << f.key;
    }
    // An in-page route falls back to index.html, so it also carries the policy.
    auto route = files.serve("/devices", csp);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->key, "/index.html");
    EXPECT_EQ(route->csp, csp);
}

TEST(EmbeddedFilesTest, EveryEntryDecodesToTheBuiltFile) {
    std::set<std::string> built;
    // Collects every regular file under the dist folder as a key. The final equality then catches
    // a built file missing from the table as well as a table entry with no built file.
    for (const auto& e : fs::recursive_directory_iterator(TAVIK_PAGE_DIST_DIR))
        if (e.is_regular_file()) built.insert(key_of(e.path()));
    std::set<std::string> embedded;
    for (const auto& f : page_assets()) {
        embedded.emplace(f.key);
        auto bytes = brotli_decode(f.brotli, f.size);
        ASSERT_TRUE(bytes) << f.key << ": " << bytes.error().display();
        // substr(1) drops the leading "/". Appending an absolute path with operator/ would replace
        // the dist folder instead of joining onto it.
        EXPECT_TRUE(*bytes == read_file(fs::path(TAVIK_PAGE_DIST_DIR) / f.key.substr(1))) << f.key;
        // The stored stream may exceed the raw size by less than 16 bytes.
        EXPECT_LT(f.brotli.size(), f.size + 16) << f.key;
    }
    EXPECT_EQ(embedded, built);
    for (auto key : {"/index.html", "/logo.png", "/app-icon.png"}) EXPECT_TRUE(embedded.contains(key)) << key;
}

TEST(EmbeddedFilesTest, TableHoldsThePageItsStyleAndExactlyThreeLibraryBundles) {
    std::vector<std::string> scripts, styles, other;
    for (const auto& f : page_assets()) {
        std::string key(f.key);
        if (key.starts_with("/assets/") && key.ends_with(".js")) scripts.push_back(key);
        else if (key.starts_with("/assets/") && key.ends_with(".css")) styles.push_back(key);
        else other.push_back(key);
    }
    // Sorted so the comparison ignores table order.
    std::sort(other.begin(), other.end());
    EXPECT_EQ(other, (std::vector<std::string>{"/app-icon.png", "/index.html", "/logo.png"}));
    ASSERT_EQ(styles.size(), 1u);
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_TRUE(styles[0].starts_with("/assets/index-")) << styles[0];

    // index.html loads the application module, preloads the three libraries and links the style
    // sheet; it carries no inline script and no policy of its own.
    auto page = EmbeddedFiles(page_assets()).serve("/index.html", "");
    ASSERT_TRUE(page);
    const std::string& html = page->body;
    std::vector<std::string> apps;
    for (const auto& s : scripts) {
        // Each bundle must appear as exactly one of the two tags, the entry module or a
        // modulepreload link, never both or neither. With four scripts this leaves one entry and
        // three preloads.
        bool entry = html.find("<script type=\"module\" crossorigin src=\"" + s + "\"></script>") != std::string::npos;
        bool preloaded = html.find("<link rel=\"modulepreload\" crossorigin href=\"" + s + "\">") != std::string::npos;
        EXPECT_NE(entry, preloaded) << s;
        if (entry) apps.push_back(s);
    }
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_TRUE(apps[0].starts_with("/assets/index-")) << apps[0];
    EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"" + styles[0] + "\">"), std::string::npos);
    EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
    // An inline script would need its own hash in the policy. The page has none, and it does not
    // mention a policy of its own.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("Content-Security-Policy"), std::string::npos);
}

TEST(EmbeddedFilesTest, ImagesHaveTheirDocumentedSizes) {
    struct Case {
        const char* key;
        std::uint32_t width, height;
    } cases[] = {{"/logo.png", 1888, 256}, {"/app-icon.png", 1024, 1024}};
    EmbeddedFiles files(page_assets());
    for (const auto& c : cases) {
        auto served = files.serve(c.key, "");
        ASSERT_TRUE(served) << c.key;
        const std::string& png = served->body;
        // 24 bytes is the least that holds the 8-byte signature, the 4-byte chunk length, the
        // 4-byte chunk type and both 4-byte dimensions.
        ASSERT_GE(png.size(), 24u) << c.key;
        ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.key;
        // Reads four bytes as a big-endian number: 00 00 07 60 gives 0x760 = 1888.
        auto be32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
            return v;
        };
        // IHDR follows the signature: width and height at bytes 16 and 20.
        EXPECT_EQ(be32(16), c.width) << c.key;
        EXPECT_EQ(be32(20), c.height) << c.key;
    }
}

TEST(EmbeddedFilesTest, ScriptHashesCoverEveryBuiltScript) {
    std::set<std::string> expected;
    for (const auto& f : page_assets()) {
        if (!f.key.ends_with(".js")) continue;
        // The hash covers the decoded script, the bytes the browser receives, not the stored
        // brotli stream.
        auto digest = sha256_bytes(*brotli_decode(f.brotli, f.size));
        // A 32-byte digest encodes as 11 groups of 4, that is 44 base64 characters, plus the NUL
        // that EVP_EncodeBlock writes, so 64 bytes suffice.
        unsigned char b64[64] = {};
        EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
        // Each expected entry takes the "sha256-<base64>" form the policy quotes in script-src.
        expected.insert("sha256-" + std::string(reinterpret_cast<char*>(b64)));
    }
    std::set<std::string> hashes(page_script_hashes().begin(), page_script_hashes().end());
    // Guards against an empty table and an empty hash list matching trivially.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(hashes, expected);
}

TEST(EmbeddedFilesTest, DamagedStreamsFailInsteadOfServingGarbage) {
    const EmbeddedFile* page = EmbeddedFiles(page_assets()).find("/index.html");
    ASSERT_NE(page, nullptr);
    // More than 4 bytes, so half the stream is still non-empty but incomplete.
    ASSERT_GT(page->brotli.size(), 4u);
    // Announced size too small: the stream does not fit; too large: the stream ends early.
    EXPECT_FALSE(brotli_decode(page->brotli, page->size - 1));
    EXPECT_FALSE(brotli_decode(page->brotli, page->size + 1));
    // Half the stream with the true size: the data ends before the announced size is reached.
    EXPECT_FALSE(brotli_decode(page->brotli.first(page->brotli.size() / 2), page->size));
    std::vector<std::uint8_t> garbage(64, 0xff);
    // 64 bytes of 0xff form no valid stream; 100 is just a plausible announced size.
    EXPECT_FALSE(brotli_decode(garbage, 100));
}

}  // namespace
}  // namespace tavik::shell
