/*
 * Inspects one recording folder and reports what it holds. It walks the folder's tree into a map
 * from relative path to size, without following symlinks, and groups files whose first folder
 * carries a part number into parts. It reads the device serial and capture time from the folder
 * name and from a meta_*.json file, and reads the duration from the meta file only. Where the name
 * and the meta both give a value, merge keeps the meta's and records any disagreement as a
 * conflict. Problems along the way are added to the diagnostics list rather than stopping the
 * inspection; an unreadable final path component is the only failure returned.
 */
#include "ingestion/recording.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/walk_guard.hpp"
#include "qc/discovery.hpp"
#include "qc/part_check.hpp"

namespace tavik::ingestion {

namespace {

namespace fs = std::filesystem;

// The instants a date-time can name (years -262143 to 262142); beyond them there is no time.
constexpr std::int64_t kMinSeconds = -8'334'601'315'200;
constexpr std::int64_t kMaxSeconds = 8'210'266'876'799;
// An integer time whose magnitude is at most this is taken as seconds, and above it as
// milliseconds. For example, 1,700,000,000,000 is over the bound and reads as 1,700,000,000
// seconds.
constexpr std::uint64_t kSecondsOrMillisBound = 100'000'000'000;

// An empty view counts as all digits, so callers check the length first.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Assumes digits only and at most four of them, so the int cannot overflow.
int digits_value(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Gregorian leap rule: 1900 has no 29 February, but 2000 and 2024 do.
bool is_real_date(int y, int m, int d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "yyyyMMdd" and "HHmmss" digit runs as a civil time (no zone); none when not a real one.
std::optional<CivilTime> civil_from_digits(std::string_view date, std::string_view time, std::uint32_t millis) {
    // Callers have already checked that `date` holds 8 digits and `time` holds 6, so every substr
    // here is in range.
    CivilTime c;
    c.year = digits_value(date.substr(0, 4));
    c.month = digits_value(date.substr(4, 2));
    c.day = digits_value(date.substr(6, 2));
    c.hour = digits_value(time.substr(0, 2));
    c.minute = digits_value(time.substr(2, 2));
    c.second = digits_value(time.substr(4, 2));
    c.nanos = millis * 1'000'000u;
    if (!is_real_date(static_cast<int>(c.year), c.month, c.day)) return std::nullopt;
    // A 60th second, as in a leap second, is refused like any other out-of-range field.
    if (c.hour >= 24 || c.minute >= 60 || c.second >= 60) return std::nullopt;
    return c;
}

// What the folder name states.
struct NameFacts {
    std::optional<std::string> serial;
    std::optional<UtcTime> time;
};

// Tries the UTC form first, splitting at the first underscore, then the local form, splitting at
// the last two underscores. For "KSX_AB_C_20240101_120000", the UTC try fails on
// "C_20240101_120000", and the local form yields serial "AB_C". A local-form match also adds a
// time-zone warning; no match gives empty facts and a format diagnostic.
NameFacts parse_folder_name(std::string_view name, std::vector<std::string>& diagnostics) {
    if (name.size() >= 4 && name.starts_with("KSX_")) {
        const std::string_view rest = name.substr(4);
        // UTC form: serial "_" yyyyMMddTHHmmssSSSZ.
        if (const std::size_t us = rest.find('_'); us != std::string_view::npos && us > 0) {
            if (auto t = parse_compact_utc_time(rest.substr(us + 1)))
                return {std::string(rest.substr(0, us)), *t};
        }
        // Local form: serial "_" yyyyMMdd "_" HHmmss; the serial may hold "_".
        const std::size_t last = rest.rfind('_');
        if (last != std::string_view::npos && last > 0) {
            // `last > 0` keeps `last - 1` from wrapping, and `before > 0` keeps the serial
            // non-empty.
            const std::size_t before = rest.rfind('_', last - 1);
            if (before != std::string_view::npos && before > 0) {
                const std::string_view date = rest.substr(before + 1, last - before - 1);
                const std::string_view time = rest.substr(last + 1);
                if (date.size() == 8 && time.size() == 6 && all_digits(date) && all_digits(time)) {
                    if (auto civil = civil_from_digits(date, time, 0)) {
                        if (auto instant = local_to_utc(*civil)) {
                            diagnostics.push_back(fmt::format(
                                "目录名 {} 未带时区标记，采集时间按本机当前时区解释，可能与设备实际时区不符", name));
                            return {std::string(rest.substr(0, before)), *instant};
                        }
                    }
                }
            }
        }
    }
    diagnostics.push_back(
        fmt::format("目录名 {} 不符合 KSX_<SN>_<UTC 毫秒时间戳> 或 KSX_<SN>_<yyyyMMdd>_<HHmmss> 格式", name));
    return {};
}

// The later member wins when a key repeats, as a map-based reader would keep it.
const json::Value* member(const json::Value& object, std::string_view key) {
    const json::Object* o = object.get_if<json::Object>();
    if (o == nullptr) return nullptr;
    const json::Value* found = nullptr;
    for (const auto& m : *o)
        if (m.key == key) found = &m.value;
    return found;
}

// The first of `keys` that the meta states decides alone.
const json::Value* first_found(const json::Value& meta, std::initializer_list<std::string_view> keys) {
    // A key holding null is treated as absent by meta_lookup, so the next key is tried. A key
    // holding a value of the wrong type still stops the search.
    for (auto key : keys)
        if (const json::Value* v = meta_lookup(meta, key)) return v;
    return nullptr;
}

std::optional<std::string> meta_serial(const json::Value& meta) {
    const json::Value* v = first_found(meta, {"device_sn", "deviceSn", "serial_number", "serialNumber", "sn"});
    if (v == nullptr) return std::nullopt;
    const std::string* s = v->get_if<std::string>();
    // A blank serial counts as none, but a non-blank one is returned untrimmed.
    if (s == nullptr || trim(*s).empty()) return std::nullopt;
    return *s;
}

std::optional<UtcTime> instant_from_integer(std::int64_t seconds, std::uint32_t nanos = 0) {
    if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
    return UtcTime{seconds, nanos};
}

// Only integers are read here; a floating-point time gives no instant, and so does an unsigned
// value above the i64 maximum.
std::optional<UtcTime> time_from_number(const json::Value& v) {
    std::int64_t n = 0;
    if (const auto* u = v.get_if<std::uint64_t>()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        n = static_cast<std::int64_t>(*u);
    } else if (const auto* i = v.get_if<std::int64_t>()) {
        n = *i;
    } else {
        return std::nullopt;
    }
    // The magnitude without negating (the i64 minimum has no positive counterpart).
    const std::uint64_t magnitude =
        n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
    if (magnitude <= kSecondsOrMillisBound) return instant_from_integer(n);
    // Milliseconds, floored to whole seconds with a non-negative remainder.
    std::int64_t seconds = n / 1000;
    std::int64_t millis = n % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    return instant_from_integer(seconds, static_cast<std::uint32_t>(millis) * 1'000'000u);
}

// The order matters: RFC 3339, then the compact UTC form, then a naive date-time with "T" or a
// space as separator. Only the naive case, read in the local zone, sets `naive`.
std::optional<UtcTime> time_from_text(std::string_view raw, bool& naive) {
    const std::string_view text = trim(raw);
    if (auto t = parse_rfc3339(text)) return *t;
    if (auto t = parse_compact_utc_time(text)) return *t;
    for (char separator : {'T', ' '}) {
        if (auto civil = parse_naive_datetime(text, separator)) {
            if (auto instant = local_to_utc(*civil)) {
                naive = true;
                return *instant;
            }
        }
    }
    return std::nullopt;
}

std::optional<UtcTime> meta_time(const json::Value& meta, bool& naive) {
    const json::Value* v =
        first_found(meta, {"collect_at", "collectAt", "start_time", "startTime", "created_at", "createdAt"});
    if (v == nullptr) return std::nullopt;
    if (const auto* s = v->get_if<std::string>()) return time_from_text(*s, naive);
    return time_from_number(*v);
}

// A leading '+' is removed here because from_chars does not accept one.
std::optional<double> parse_decimal(std::string_view raw) {
    std::string_view text = trim(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range still names a value: too large is infinite (refused below), too small zero.
    if (ec == std::errc::result_out_of_range) {
        if (end != text.data() + text.size()) return std::nullopt;
        // With an exponent that is not negative, the value overflowed. For example, "1e400" gives
        // infinity, which meta_duration then refuses, while "1e-400" gives 0.
        const bool huge = text.find_first_of("eE") != std::string_view::npos &&
                          text.find("e-") == std::string_view::npos && text.find("E-") == std::string_view::npos;
        return huge ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts a JSON number or a decimal string. Negative, non-finite or unparsable values give none,
// and 2.5 seconds rounds to 3.
std::optional<std::uint64_t> meta_duration(const json::Value& meta) {
    const json::Value* v = first_found(meta, {"camera_duration_sec", "duration", "duration_sec", "durationSec",
                                              "total_duration"});
    if (v == nullptr) return std::nullopt;
    std::optional<double> seconds;
    if (const auto* d = v->get_if<double>()) seconds = *d;
    else if (const auto* u = v->get_if<std::uint64_t>()) seconds = static_cast<double>(*u);
    else if (const auto* i = v->get_if<std::int64_t>()) seconds = static_cast<double>(*i);
    else if (const auto* s = v->get_if<std::string>()) seconds = parse_decimal(*s);
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
    const double rounded = std::round(*seconds);  // halves away from zero
    // 2^64 and above saturate; below it the conversion is exact.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

template <class T, class Show>
std::optional<SourcedValue<T>> merge(std::optional<T> from_meta, std::optional<T> from_name, std::string_view label,
                                     Show show, std::vector<std::string>& diagnostics) {
    // Meta wins whenever it is present. A differing name value is shown with `show` in both the
    // stored conflict and the diagnostic.
    if (from_meta && from_name) {
        SourcedValue<T> out{.value = *from_meta, .source = ValueSource::Meta};
        if (*from_meta != *from_name) {
            out.conflict = fmt::format("{}: meta={}, 目录名={}", label, show(*from_meta), show(*from_name));
            diagnostics.push_back(fmt::format("{}（以 meta 为准）", *out.conflict));
        }
        return out;
    }
    if (from_meta) return SourcedValue<T>{.value = *from_meta, .source = ValueSource::Meta};
    if (from_name) return SourcedValue<T>{.value = *from_name, .source = ValueSource::DirectoryName};
    return std::nullopt;
}

// ---- the file walk --------------------------------------------------------------------------

struct Walk {
    FileMap& files;
    std::uint64_t& total_bytes;
    std::vector<std::string>& diagnostics;
    std::vector<std::string>* non_utf8 = nullptr;
    WalkGuard guard{};
};

// Takes ownership of `fd`: it is closed right away if fdopendir fails, and otherwise by closedir
// at the end. Subfolders are only collected during the readdir loop and are walked after it ends,
// while this folder stays open, so open descriptors grow with depth, which the guard limits.
void walk_folder(Walk& w, int fd, const fs::path& folder, const std::string& rel_prefix, std::size_t depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(fd);
        w.diagnostics.push_back(fmt::format("读取目录 {} 失败: {}", from_utf8_lossy(folder.native()), os_error_text(e)));
        return;
    }
    std::vector<std::string> subs;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) break;
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry whose stat fails is skipped without a diagnostic, and symlinks are never
        // followed or counted.
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            const WalkDecision decision = w.guard.enter(FolderId{st.st_dev, st.st_ino}, depth + 1);
            // Said, so that a file map bound without what lies below is never short in silence.
            if (decision == WalkDecision::TooDeep)
                w.diagnostics.push_back(fmt::format("读取目录 {} 失败: 超过 {} 层目录深度上限，其中的文件未列入",
                                                    from_utf8_lossy((folder / name).native()), w.guard.depth_limit()));
            // Any decision other than Enter skips the folder; only TooDeep is reported.
            if (decision != WalkDecision::Enter) continue;
            subs.emplace_back(name);
            continue;
        }
        std::string rel = rel_prefix + std::string(name);
        // Keys use "/" after the walked folder's path relative to the root. A name that is not
        // valid UTF-8 is stored in its lossy form and listed in `non_utf8` when the caller asked
        // for that list.
        const bool valid = is_valid_utf8(rel);
        std::string key = valid ? std::move(rel) : from_utf8_lossy(rel);
        if (!valid && w.non_utf8 != nullptr) w.non_utf8->push_back(key);
        // A negative size from stat is counted as zero.
        const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
        w.total_bytes += size;
        w.files.insert_or_assign(std::move(key), size);
    }
    const int dfd = ::dirfd(dir);
    for (const std::string& sub : subs) {
        // The subfolder is opened relative to its parent with O_NOFOLLOW, so a folder swapped for
        // a symlink after the fstatat fails to open instead of being followed.
        const int child = ::openat(dfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            w.diagnostics.push_back(
                fmt::format("读取目录 {} 失败: {}", from_utf8_lossy((folder / sub).native()), os_error_text(errno)));
            continue;
        }
        walk_folder(w, child, folder / sub, rel_prefix + sub + "/", depth + 1);
    }
    ::closedir(dir);
}

// The text of the failure when `folder` itself cannot be opened.
std::optional<std::string> walk_root(const fs::path& root, const fs::path& folder, FileMap& files,
                                     std::uint64_t& total_bytes, std::vector<std::string>& diagnostics,
                                     std::vector<std::string>* non_utf8) {
    // Returns the failure text only when `folder` itself cannot be opened; failures below it
    // appear only in diagnostics.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        diagnostics.push_back(fmt::format("读取目录 {} 失败: {}", from_utf8_lossy(folder.native()), os_error_text(errno)));
        return diagnostics.back();
    }
    Walk w{files, total_bytes, diagnostics, non_utf8};
    w.guard.enter_fd(fd, 0);
    std::string prefix;
    // Keys are relative to `root`. For root /r and folder /r/a/b the prefix is "a/b/", and for
    // folder == root it is empty.
    const fs::path rel = folder.lexically_relative(root);
    if (!rel.empty() && rel != ".") {
        for (const auto& c : rel) prefix += c.native() + "/";
    }
    walk_folder(w, fd, folder, prefix, 0);
    return std::nullopt;
}

}  // namespace

// ordered_json keeps the keys in the order written here.
nlohmann::ordered_json RecordingPart::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = name;
    j["index"] = index;
    j["fileCount"] = file_count;
    j["totalBytes"] = total_bytes;
    return j;
}

// Empty and "." components are ignored. "/data/KSX_1/" gives "KSX_1" and "/data/." gives "data",
// while "/" or a path ending in ".." gives none. The `<=` lets the last component, up to the end
// of the path, be read.
std::optional<std::string> final_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view c = path.substr(start, end - start);
        if (!c.empty() && c != ".") last = c;
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

std::optional<UtcTime> parse_compact_utc_time(std::string_view text) {
    // Exactly "yyyyMMddTHHmmssSSSZ". For example, "20240102T030405678Z" is 2024-01-02 03:04:05.678
    // UTC.
    if (text.size() != 19 || text[8] != 'T' || text[18] != 'Z') return std::nullopt;
    const std::string_view date = text.substr(0, 8);
    const std::string_view time = text.substr(9, 9);
    if (!all_digits(date) || !all_digits(time)) return std::nullopt;
    auto civil = civil_from_digits(date, time.substr(0, 6), static_cast<std::uint32_t>(digits_value(time.substr(6, 3))));
    if (!civil) return std::nullopt;
    return civil_as_utc(*civil);
}

// Used to show times in conflicts and diagnostics.
std::string format_inspection_time(UtcTime t) { return format_rfc3339_utc(t, Fraction::Auto, UtcSuffix::Z); }

// Looks at the top level first, then inside "device", "session", "info" and "recording", in that
// order. A null value counts as absent, and a level that is not an object is skipped.
const json::Value* meta_lookup(const json::Value& meta, std::string_view key) {
    if (const json::Value* v = member(meta, key); v && !v->is_null()) return v;
    for (std::string_view level : {"device", "session", "info", "recording"}) {
        const json::Value* inner = member(meta, level);
        if (inner == nullptr || !inner->is<json::Object>()) continue;
        if (const json::Value* v = member(*inner, key); v && !v->is_null()) return v;
    }
    return nullptr;
}

void list_recording_files(const fs::path& root, const fs::path& folder, FileMap& files, std::uint64_t& total_bytes,
                          std::vector<std::string>& diagnostics) {
    // Same walk, without the non-UTF-8 list; the root failure text is kept only in diagnostics.
    walk_root(root, folder, files, total_bytes, diagnostics, nullptr);
}

std::expected<RecordingInspection, std::string> inspect_recording(const fs::path& path) {
    const std::string path_text = from_utf8_lossy(path.native());
    auto name = final_component(path.native());
    if (!name) return std::unexpected(fmt::format("无法读取目录名: {}", path_text));

    RecordingInspection r;
    r.local_path = path_text;
    r.name = from_utf8_lossy(*name);

    // 2. Files, and the folders that could not be listed.
    r.unreadable = walk_root(path, path, r.files, r.total_bytes, r.diagnostics, &r.non_utf8_files);

    // 3. Parts: files grouped by the number of their first component.
    std::map<std::uint32_t, RecordingPart> parts;
    // Files directly in the folder, and files whose first folder gives no part number, belong to
    // no part. The std::map orders the parts by number. When two first folders give the same
    // number, the part keeps the name of the first one met.
    for (const auto& [key, size] : r.files) {
        const std::size_t slash = key.find('/');
        if (slash == std::string::npos) continue;
        const std::string_view first = std::string_view(key).substr(0, slash);
        auto number = qc::part_number(first);
        if (!number) continue;
        auto [it, fresh] = parts.try_emplace(*number, RecordingPart{.name = std::string(first), .index = *number});
        it->second.file_count += 1;
        it->second.total_bytes += size;
    }
    for (auto& [n, part] : parts) r.parts.push_back(std::move(part));

    // 4. What the folder name says.
    NameFacts from_name = parse_folder_name(r.name, r.diagnostics);

    // 5-8. What the meta file says.
    std::optional<std::string> meta_sn;
    std::optional<UtcTime> meta_at;
    bool naive_time = false;
    if (auto meta_path = qc::find_meta_file(path); !meta_path) {
        r.diagnostics.push_back("未找到 meta_*.json");
    } else {
        r.meta_file = from_utf8_lossy(meta_path->filename().native());
        std::error_code ec;
        const auto size = fs::file_size(*meta_path, ec);
        // The size is checked before reading so that an oversized meta file is never loaded. When
        // stat fails, or the file grows after it, the capped read is the second guard.
        if (!ec && size > kMaxMetaBytes) {
            r.diagnostics.push_back(fmt::format("meta 文件过大 ({} 字节)，已跳过解析", size));
        } else if (auto bytes = read_file_capped(*meta_path, kMaxMetaBytes); !bytes) {
            if (bytes.error().too_large())
                r.diagnostics.push_back(fmt::format("meta 文件过大 ({} 字节)，已跳过解析", bytes.error().size));
            else
                r.diagnostics.push_back(fmt::format("读取 meta 失败: {}", bytes.error().text));
        } else {
            // The digest covers the raw bytes, so it is set even when the JSON then fails to
            // parse.
            r.meta_digest = sha256_hex(*bytes);
            if (auto meta = json::parse(*bytes); !meta) {
                r.diagnostics.push_back(fmt::format("meta JSON 解析失败: {}", meta.error().full()));
            } else {
                meta_sn = meta_serial(*meta);
                meta_at = meta_time(*meta, naive_time);
                if (auto d = meta_duration(*meta)) r.duration_seconds = SourcedValue<std::uint64_t>{.value = *d};
            }
        }
    }
    // One warning, added after the meta is read, whichever of its time keys was naive.
    if (naive_time)
        r.diagnostics.push_back("meta 中的采集时间未带时区标记，按本机当前时区解释，可能与设备实际时区不符");

    // 9. Meta wins; disagreements are kept as conflicts.
    r.device_sn = merge<std::string>(meta_sn, from_name.serial, "设备序列号", [](const std::string& s) { return s; },
                                     r.diagnostics);
    r.collect_at = merge<UtcTime>(meta_at, from_name.time, "采集时间", format_inspection_time, r.diagnostics);
    return r;
}

}  // namespace tavik::ingestion
