/*
 * Maps a file extension to a MIME type by binary search over a constant table sorted by extension.
 * The lookup lower-cases its key to match the table's lower-case keys and answers kOctetStream for
 * an empty or unknown extension. A compile-time check keeps the table in the order lower_bound
 * needs.
 */
#include "core/mime.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/text.hpp"

namespace tavik {

namespace {

// Both fields view string literals, so the table can be constexpr and every type handed out lives
// for the whole program.
struct MimeEntry {
    std::string_view extension;  // lower case
    std::string_view type;
};

// Sorted by extension (checked once below); one type per extension, the common one first.
constexpr MimeEntry kTable[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"arw", "image/x-sony-arw"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cr2", "image/x-canon-cr2"},
    {"cr3", "image/x-canon-cr3"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dng", "image/x-adobe-dng"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h264", "video/h264"},
    {"h265", "video/h265"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ini", "text/plain"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"lrv", "video/mp4"},
    {"m2ts", "video/mp2t"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/mp2t"},
    {"nef", "image/x-nikon-nef"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/opus"},
    {"orf", "image/x-olympus-orf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"raw", "image/x-panasonic-raw"},
    {"rw2", "image/x-panasonic-rw2"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};

// Ordering is by string_view comparison, byte by byte, so "3gp" sorts before "7z" and "aif" before
// "aiff"; an entry added out of order fails the build instead of making lookups quietly miss.
static_assert(std::ranges::is_sorted(kTable, {}, &MimeEntry::extension));

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
    if (extension.empty()) return kOctetStream;
    // "JPG" becomes "jpg", because the table holds only lower-case keys.
    const std::string key = ascii_lower(extension);
    // lower_bound yields the first entry not less than the key: "jpg" lands on its own entry,
    // while "jp" lands on "jpeg".
    const auto it = std::ranges::lower_bound(kTable, std::string_view(key), {}, &MimeEntry::extension);
    // An unknown key such as "jp" reaches an entry with a different extension, or the end of the
    // table, and falls back to octet-stream.
    if (it == std::end(kTable) || it->extension != key) return kOctetStream;
    return it->type;
}

}  // namespace tavik
