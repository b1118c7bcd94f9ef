#pragma once
// The page's files, kept brotli-compressed in the program and decoded per request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik::shell {

struct EmbeddedFile {
    std::string_view key;                  // URL path, e.g. "/assets/index-x.js"
    std::span<const std::uint8_t> brotli;  // one brotli stream
    std::size_t size = 0;                  // decoded size
};

struct ServedFile {
    std::string_view key;   // the table entry that answered
    std::string_view mime;  // content type for the response
    std::string body;
    // The Content-Security-Policy header value; only HTML carries one.
    std::optional<std::string> csp;
};

// Decodes one brotli stream that must decode to exactly `expected_size` bytes.
Result<std::string> brotli_decode(std::span<const std::uint8_t> data, std::size_t expected_size);

// Content type by the key's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

class EmbeddedFiles {
public:
    EmbeddedFiles() = default;
    explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}

    std::span<const EmbeddedFile> files() const { return files_; }
    const EmbeddedFile* find(std::string_view key) const;

    // The entry for a requested path: as requested, then + ".html", then + "/index.html", then
    // "/index.html" itself (so in-page routes reload to the page); nullptr without an index.
    const EmbeddedFile* resolve(std::string_view path) const;

    // Decodes the resolved entry; HTML gets `csp` as its policy.
    Result<ServedFile> serve(std::string_view path, std::string_view csp) const;

private:
    std::span<const EmbeddedFile> files_;
};

}  // namespace tavik::shell
