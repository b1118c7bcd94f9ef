/*
 * Serves the page's embedded files. resolve picks a table entry by trying path variants through a
 * linear find, and serve decodes that entry's brotli stream. The decoded length must match the
 * announced size. serve then adds a content type taken from the key's extension, and a policy only
 * when that type is HTML.
 */
#include "shell/embedded_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace tavik::shell {

Result<std::string> brotli_decode(std::span<const std::uint8_t> data, std::size_t expected_size) {
    // One spare byte: a stream longer than announced fails instead of fitting exactly.
    std::string out(expected_size + 1, '\0');
    // Passed in as the buffer's capacity and set by the decoder to the bytes actually written.
    std::size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(data.size(), data.data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return fail(AppError::other("embedded file is not a valid brotli stream"));
    // A stream that decodes short also fails here: for an expected 10, a decode of 9 is refused.
    if (out_size != expected_size)
        return fail(AppError::other(fmt::format("embedded file decoded to {} bytes, expected {}", out_size, expected_size)));
    out.resize(out_size);
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
    }};
    auto slash = key.rfind('/');
    // The extension comes from the last path component only, so "/v1.2/app" has none and is served
    // as octet-stream.
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    // Lowercased so ".PNG" matches ".png".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
    // A linear scan; with duplicate keys the first entry wins.
    for (const auto& f : files_)
        if (f.key == key) return &f;
    return nullptr;
}

const EmbeddedFile* EmbeddedFiles::resolve(std::string_view path) const {
    std::string p(path);
    // For "/about" the tries are "/about", "/about.html", "/about/index.html", then "/index.html".
    if (auto f = find(p)) return f;
    if (auto f = find(p + ".html")) return f;
    if (auto f = find(p + "/index.html")) return f;
    return find("/index.html");
}

Result<ServedFile> EmbeddedFiles::serve(std::string_view path, std::string_view csp) const {
    const EmbeddedFile* f = resolve(path);
    // Reached only when the table has no "/index.html".
    if (!f) return fail(AppError::other(fmt::format("no embedded file for {}", path)));
    auto body = brotli_decode(f->brotli, f->size);
    if (!body) return fail(body.error());
    ServedFile out{.key = f->key, .mime = mime_type_for(f->key), .body = std::move(*body), .csp = std::nullopt};
    // Only keys ending in ".html" map to "text/html", so only they get the policy.
    if (out.mime == "text/html") out.csp = std::string(csp);
    return out;
}

}  // namespace tavik::shell
