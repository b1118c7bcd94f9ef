#include "guard/screen.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace tavik::guard {

namespace {

constexpr std::array<std::string_view, 6> kAllowedExtensions = {"mp4", "wav", "csv", "json", "yaml", "yml"};
constexpr std::string_view kAllowedList = "mp4/wav/csv/json/yaml/yml";

constexpr std::array<std::string_view, 40> kDangerousInner = {
    "exe", "dll", "sys",  "scr",  "com", "pif", "cpl", "msi", "msp", "msc", "bat",  "cmd", "ps1", "psm1",
    "psd1", "vbs", "vbe", "js",  "jse", "mjs", "wsf", "wsh", "hta", "lnk", "url",  "reg", "inf", "jar",
    "apk", "dex", "sh",  "bash", "py",  "pl",  "rb",  "php", "html", "htm", "svg", "iso"};

struct Magic {
    std::string_view bytes;
    std::string_view name;
};

using namespace std::string_view_literals;

const std::array<Magic, 20> kMagic = {{
    {"\x7F\x45\x4C\x46"sv, "ELF 可执行文件"},
    {"\xFE\xED\xFA\xCE"sv, "Mach-O 可执行文件"},
    {"\xFE\xED\xFA\xCF"sv, "Mach-O 可执行文件"},
    {"\xCE\xFA\xED\xFE"sv, "Mach-O 可执行文件"},
    {"\xCF\xFA\xED\xFE"sv, "Mach-O 可执行文件"},
    {"\xCA\xFE\xBA\xBE"sv, "Mach-O 通用二进制或 Java class"},
    {"\x64\x65\x78\x0A"sv, "Android DEX"},
    {"\x00\x61\x73\x6D"sv, "WebAssembly"},
    {"\x50\x4B\x03\x04"sv, "ZIP/JAR/APK/Office 压缩包"},
    {"\x50\x4B\x05\x06"sv, "ZIP 压缩包"},
    {"\x50\x4B\x07\x08"sv, "ZIP 压缩包"},
    {"\x52\x61\x72\x21\x1A\x07"sv, "RAR 压缩包"},
    {"\x37\x7A\xBC\xAF\x27\x1C"sv, "7z 压缩包"},
    {"\x1F\x8B"sv, "gzip 压缩包"},
    {"\xFD\x37\x7A\x58\x5A\x00"sv, "xz 压缩包"},
    {"\x4D\x53\x43\x46"sv, "CAB 安装包"},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "MSI/OLE 复合文档"},
    {"\x25\x50\x44\x46\x2D"sv, "PDF 文档"},
    {"\x4C\x00\x00\x00\x01\x14\x02\x00"sv, "Windows 快捷方式"},
    {"\x23\x21"sv, "脚本（shebang）"},
}};

constexpr std::array<std::string_view, 8> kMarkupMarkers = {"<script", "<html",   "<?php",  "<iframe",
                                                            "<svg",    "<object", "<embed", "<!doctype"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
    for (auto t : table)
        if (t == s) return true;
    return false;
}

// One code point at the front of `s` (not empty). Keys are text, so invalid bytes should not
// occur; if they do, each counts as U+FFFD, which the rules allow.
std::pair<char32_t, std::size_t> decode_one(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (len > s.size() || !is_valid_utf8(s.substr(0, len))) return {U'\uFFFD', 1};
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return {cp, len};
}

bool is_forbidden_char(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'"':
        case U'*':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'|':
        case 0xFEFF:
            return true;
        default:
            break;
    }
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_reserved_device_stem(std::string_view component) {
    const std::string stem = [&] {
        std::string s(component.substr(0, component.find('.')));
        for (char& ch : s)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return s;
    }();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

Verdict check_component(std::string_view c) {
    if (c == "." || c == "..") return fmt::format("路径中含有相对目录 {}", c);
    if (c.size() > kMaxComponentBytes) return fmt::format("名称超过 {} 字节", kMaxComponentBytes);
    for (std::size_t i = 0; i < c.size();) {
        const auto [cp, len] = decode_one(c.substr(i));
        if (is_forbidden_char(cp))
            return fmt::format("名称 {} 含有不允许的字符 U+{:04X}", c, static_cast<std::uint32_t>(cp));
        i += len;
    }
    if (c.back() == '.' || c.back() == ' ') return fmt::format("名称 {} 以点或空格结尾", c);
    if (is_reserved_device_stem(c)) return fmt::format("名称 {} 是 Windows 保留设备名", c);
    return std::nullopt;
}

Verdict check_file_name(std::string_view name) {
    std::string lowered = ascii_lower(name);
    std::string_view rest = lowered;
    if (rest.starts_with('.')) rest.remove_prefix(1);
    const std::size_t first_dot = rest.find('.');
    if (first_dot == std::string_view::npos) return fmt::format("{} 没有扩展名", name);
    const std::size_t last_dot = rest.rfind('.');
    const std::string_view ext = rest.substr(last_dot + 1);
    if (!contains(kAllowedExtensions, ext))
        return fmt::format("扩展名 .{} 不在允许范围内（仅允许 {}）", ext, kAllowedList);
    // Inner pieces lie between the first and the last dot; the first piece is never tested.
    if (first_dot < last_dot) {
        std::string_view inner = rest.substr(first_dot + 1, last_dot - first_dot - 1);
        for (;;) {
            const std::size_t dot = inner.find('.');
            const std::string_view piece = inner.substr(0, dot);
            if (contains(kDangerousInner, piece)) return fmt::format("文件名中夹带可执行扩展名 .{}", piece);
            if (dot == std::string_view::npos) break;
            inner.remove_prefix(dot + 1);
        }
    }
    return std::nullopt;
}

std::uint32_t read_le32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

bool is_windows_executable(std::string_view h) {
    if (h.size() < 64 || !h.starts_with("MZ")) return false;
    const std::uint64_t pe = read_le32(h, 60);
    if (pe + 4 > h.size()) return false;
    return h.substr(pe, 4) == "PE\0\0"sv;
}

// The text the markup search sees: all of it when valid, or the part before a multi-byte
// character cut off by the end of the header; nullopt for any other invalid sequence.
std::optional<std::string_view> utf8_text_of_header(std::string_view h) {
    if (is_valid_utf8(h)) return h;
    // Look for the start of a last, incomplete sequence within the final three bytes.
    for (std::size_t back = 1; back <= 3 && back <= h.size(); ++back) {
        const auto b = static_cast<unsigned char>(h[h.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking back
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (need <= back) return std::nullopt;  // not a lead byte, or the sequence is complete
        const std::string_view head = h.substr(0, h.size() - back);
        const std::string_view tail = h.substr(h.size() - back);
        // The cut-off sequence must be a valid beginning: completing it with the smallest
        // continuation bytes that its lead allows must give a valid character.
        for (unsigned char fill : {0x80, 0x90, 0xA0}) {
            std::string probe(tail);
            probe.append(need - back, static_cast<char>(fill));
            if (is_valid_utf8(probe)) return is_valid_utf8(head) ? std::optional(head) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Verdict check_upload_path(std::string_view key) {
    if (key.empty()) return std::string("路径为空");
    if (key.size() > kMaxKeyBytes) return fmt::format("路径长度 {} 字节，超过 {}", key.size(), kMaxKeyBytes);
    if (key.find('\\') != std::string_view::npos) return std::string("路径中含有反斜杠");

    std::string_view rest = key;
    std::string_view last;
    for (bool first = true;; first = false) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty()) {
            if (!first || slash == std::string_view::npos) return std::string("路径中有空的目录层级");
        } else if (auto v = check_component(component)) {
            return v;
        }
        last = component;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return check_file_name(last);
}

Verdict check_text_content(std::string_view header) {
    if (header.find('\0') != std::string_view::npos) return std::string("文本文件中含有 NUL 字节，实际是二进制文件");
    const auto text = utf8_text_of_header(header);
    if (!text) return std::string("不是 UTF-8 文本");
    const std::string lowered = ascii_lower(*text);
    for (auto marker : kMarkupMarkers)
        if (lowered.find(marker) != std::string::npos) return fmt::format("文本中含有 {}，疑似网页或脚本", marker);
    return std::nullopt;
}

Verdict check_file_content(std::string_view key, std::string_view header) {
    if (auto v = check_upload_path(key)) return v;
    if (header.empty()) return std::nullopt;
    for (const Magic& m : kMagic)
        if (header.starts_with(m.bytes)) return fmt::format("文件内容是{}", m.name);
    if (is_windows_executable(header)) return fmt::format("文件内容是{}", "Windows 可执行文件");

    const std::string_view name = key.substr(key.rfind('/') + 1);
    const std::string ext = ascii_lower(name.substr(name.rfind('.') + 1));
    if (ext == "mp4") {
        if (header.size() < 8 || header.substr(4, 4) != "ftyp") return std::string("不是有效的 MP4 文件（缺少 ftyp 头）");
        return std::nullopt;
    }
    if (ext == "wav") {
        if (header.size() < 12 || !header.starts_with("RIFF") || header.substr(8, 4) != "WAVE")
            return std::string("不是有效的 WAV 文件（缺少 RIFF/WAVE 头）");
        return std::nullopt;
    }
    return check_text_content(header);
}

namespace {

// The content rules on the file's first bytes, read without blocking from a regular file only.
Verdict screen_opened(const std::filesystem::path& target, std::string_view key) {
    std::string header;
    header.reserve(kScreenHeaderBytes);
    auto read = for_each_chunk(target, kScreenHeaderBytes, [&](std::string_view chunk) {
        header.append(chunk.substr(0, kScreenHeaderBytes - header.size()));
        return header.size() < kScreenHeaderBytes;
    });
    if (!read) return fmt::format("读取失败: {}", read.error().text);
    return check_file_content(key, header);
}

}  // namespace

Verdict screen_file(const std::filesystem::path& local_path, std::string_view key) {
    if (auto v = check_upload_path(key)) return v;
    // A file given through a link is judged by what it points to, as opening it would read. The
    // target is still read by the shared-read open that never blocks on a FIFO or device and
    // insists on a regular file; were it swapped for a link meanwhile, that open refuses it.
    std::filesystem::path target = local_path;
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(local_path, ec))) {
        target = std::filesystem::canonical(local_path, ec);
        if (ec) return fmt::format("读取失败: {}", os_error_text(ec.value()));
    }
    return screen_opened(target, key);
}

std::vector<ScreenFailure> screen_upload_files(std::vector<std::pair<std::filesystem::path, std::string>> files) {
    // An upload sends the file itself and never follows a link, so neither does its screen: a
    // link fails to open here.
    std::vector<ScreenFailure> failures;
    for (auto& [path, key] : files) {
        Verdict reason = check_upload_path(key);
        if (!reason) reason = screen_opened(path, key);
        if (reason) failures.push_back({std::move(key), std::move(*reason)});
    }
    return failures;
}

bool is_junk_file_name(std::string_view name) {
    if (name == "desktop.ini" || name == ".DS_Store" || name == "Thumbs.db") return true;
    return name.size() >= 2 && name.starts_with("._");
}

bool keep_upload_path(const std::filesystem::path& local_path) {
    // The final component as a path library that drops "." components sees it: none for a root,
    // for "." alone, or for a path ending in "..".
    std::string_view s = local_path.native();
    std::string_view last;
    while (!s.empty()) {
        const std::size_t slash = s.rfind('/');
        const std::string_view c = slash == std::string_view::npos ? s : s.substr(slash + 1);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
        if (c.empty() || c == ".") continue;
        last = c == ".." ? std::string_view() : c;
        break;
    }
    return !is_junk_file_name(from_utf8_lossy(last));
}

}  // namespace tavik::guard
