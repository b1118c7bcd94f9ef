/*
 * Checks one part of a recording session and builds its PartCheck record. PartFiles indexes the
 * meta's enabled streams once, and `of` turns a part number into normalised, de-duplicated
 * declared paths. check_part then lists missing files with stat, reads each eye's timestamp file,
 * and judges intervals, frame counts and eye skew only when both eyes were read. It aligns the
 * eyes with the motion-sensor file and takes the duration from the left eye. Findings gathers
 * failure and warning codes with their texts in the order raised, and the texts are joined with ";
 * " into the record.
 */
#include "qc/part_check.hpp"

#include <algorithm>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::qc {

namespace {

namespace fs = std::filesystem;

// A part fails PART_TOO_SHORT below 5 s of left-eye span: first_ts 1'000'000 and last_ts 5'500'000
// give 4.5 s, which fails.
constexpr std::int64_t kShortestPartUs = 5'000'000;
// Compared with `>` on the magnitude, so a skew of exactly 34'000 µs either way raises no warning.
constexpr std::int64_t kEyeSkewAboveUs = 34'000;

// Device timestamps are differenced in wrapping 64-bit arithmetic.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    // The subtraction runs on unsigned values, where wrapping is defined, so no operand pair
    // overflows a signed type; a = INT64_MIN, b = 1 gives INT64_MAX.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Negates in unsigned arithmetic, so INT64_MIN gives 2^63 instead of overflowing.
std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Declared paths already have only "/" here, so "part1/imu.csv" gives "imu.csv" and a path without
// a slash is returned whole.
std::string_view file_name_of(std::string_view declared) {
    const std::size_t slash = declared.rfind('/');
    return slash == std::string_view::npos ? declared : declared.substr(slash + 1);
}

// The files that fill in for a stream without segments, part 1 only.
std::vector<std::string_view> fallback_roles(std::string_view stream) {
    // Used only when a stream has no segments at all, and only for part 1.
    if (stream == kStreamColorLeft) return {kRoleVideoLeft, kRoleVideoLeftPts};
    if (stream == kStreamColorRight) return {kRoleVideoRight, kRoleVideoRightPts};
    if (stream == kStreamImu) return {kRoleImu};
    return {};
}

// `stats` stays empty when no timestamp file matched, the match escaped the session, or the read
// failed.
struct EyeResult {
    std::optional<PtsStats> stats;
    std::optional<ImuAlignment> alignment;
    bool has_frames() const { return stats && stats->frames > 0; }
};

// Collects codes with their texts in the order raised.
struct Findings {
    std::vector<QcFailureCode> failures;
    std::vector<QcWarningCode> warnings;
    std::vector<std::string> details;
    std::vector<std::string> warning_details;

    void fail(QcFailureCode code, std::string detail) {
        failures.push_back(code);
        details.push_back(std::move(detail));
    }
    void warn(QcWarningCode code, std::string detail) {
        warnings.push_back(code);
        warning_details.push_back(std::move(detail));
    }
    // Lets a second unreadable eye file, or a read error after a missing-file listing, add no
    // further MISSING_FILES.
    bool has(QcFailureCode code) const { return std::ranges::find(failures, code) != failures.end(); }
};

// Gives none for no texts, so the record leaves the field absent rather than holding "".
std::optional<std::string> joined(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(texts, "; "));
}

// Step 4: the eye's timestamp file, found among the declared files by its name.
void analyse_eye(const fs::path& part_folder, std::span<const std::string> declared, Eye eye,
                 const ScanOptions& scan, EyeResult& out, Findings& findings) {
    // Each declared path is offered alone, and the first that yields a path is the only one used;
    // later candidates are never tried, even when that one fails to read.
    for (const std::string& rel : declared) {
        const auto path = find_camera_pts_file(part_folder, std::span(&rel, 1), eye);
        if (!path) continue;
        // A path that escapes the session is already listed missing; it is not read under any name.
        if (!is_confined_path(rel)) return;
        auto stats = analyze_pts_file(*path, scan);
        if (stats) {
            out.stats = std::move(*stats);
        } else if (!findings.has(QcFailureCode::MISSING_FILES)) {
            findings.fail(QcFailureCode::MISSING_FILES, stats.error().text());
        }
        return;
    }
}

// Each count above zero raises its own failure with this eye's label, so one eye can add up to
// three failures.
void judge_intervals(const PtsStats& s, Eye eye, Findings& findings) {
    const std::string_view label = eye_label(eye);
    if (s.out_of_order_count > 0)
        findings.fail(QcFailureCode::TIMESTAMP_OUT_OF_ORDER,
                      fmt::format("{}时间戳出现 {} 次倒序或重复，必须严格递增", label, s.out_of_order_count));
    if (s.short_interval_count > 0)
        findings.fail(QcFailureCode::FRAME_INTERVAL_ABNORMAL,
                      fmt::format("{}帧间隔短于 {}ms 共 {} 次", label, kShortIntervalBelowUs / 1000, s.short_interval_count));
    if (s.long_interval_count > 0)
        findings.fail(QcFailureCode::FRAME_GAP_EXCEEDED,
                      fmt::format("{}帧间隔超 {}ms 共 {} 次，存在丢帧", label, kLongIntervalAboveUs / 1000, s.long_interval_count));
}

// The skew is left minus right: left first 1'000'000 and right first 1'040'000 give "-40.0ms".
// Start texts cite row 1 of each file, end texts the row equal to that eye's frame count.
std::string skew_text(bool start, std::int64_t skew, const PtsStats& left, const PtsStats& right) {
    return fmt::format("左右目{}相差 {:.1f}ms（{}未对齐，超过 {}ms；左目第 {} 行时间戳 {}，右目第 {} 行时间戳 {}）",
                       start ? "首帧" : "末帧", static_cast<double>(skew) / 1000.0, start ? "起始" : "结束",
                       kEyeSkewAboveUs / 1000, start ? std::uint64_t{1} : left.frames,
                       start ? *left.first_ts : *left.last_ts, start ? std::uint64_t{1} : right.frames,
                       start ? *right.first_ts : *right.last_ts);
}

// Reads the counter through a member pointer and gives none when the eye has no stats.
std::optional<std::int64_t> as_count(const std::optional<PtsStats>& s, std::uint64_t PtsStats::*field) {
    if (!s) return std::nullopt;
    return static_cast<std::int64_t>((*s).*field);
}

}  // namespace

PartFiles::PartFiles(const Meta& meta) {
    // The three fixed streams come first, then every other enabled stream in the map's key order;
    // `find` keeps a name from being listed twice.
    std::vector<std::string_view> expected = {kStreamColorLeft, kStreamColorRight, kStreamImu};
    for (const auto& [name, stream] : meta.streams)
        if (stream.is_enabled() && std::ranges::find(expected, name) == expected.end()) expected.push_back(name);

    for (std::string_view name : expected) {
        const auto it = meta.streams.find(std::string(name));
        // A stream the meta lacks or has set to false contributes no files to any part.
        if (it == meta.streams.end() || !it->second.is_enabled()) continue;  // declares nothing
        StreamFiles files;
        for (const Segment& seg : it->second.segments)
            if (seg.index) files.first_segment.try_emplace(*seg.index, seg);  // the first one counts
        // The fall-back applies only when the stream has no segments at all; a stream whose
        // segments merely lack index 1 declares nothing for part 1.
        if (it->second.segments.empty()) {
            for (std::string_view role : fallback_roles(name)) {
                const auto f = meta.files.find(std::string(role));
                if (f != meta.files.end()) files.part1_fallback.push_back(f->second);
            }
        }
        streams_.push_back(std::move(files));
    }
}

std::vector<std::string> PartFiles::of(std::uint32_t number) const {
    std::vector<std::string> declared;
    for (const StreamFiles& stream : streams_) {
        // A segment for this number wins; otherwise part 1 alone takes the stream's fall-back
        // files.
        if (const auto seg = stream.first_segment.find(number); seg != stream.first_segment.end()) {
            push_declared_file(declared, seg->second.file);
            push_declared_file(declared, seg->second.pts_file);
        } else if (number == 1) {
            for (const std::string& f : stream.part1_fallback) push_declared_file(declared, f);
        }
    }
    return declared;
}

std::optional<std::uint32_t> part_number(std::string_view name) {
    // "part" alone is refused here, so at least one digit follows.
    if (!name.starts_with("part") || name.size() == 4) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : name.substr(4)) {
        // For a character below '0' the unsigned subtraction wraps to a large value, so the single
        // `> 9` test refuses every non-digit.
        const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit > 9) return std::nullopt;
        // Any overflow of 32 bits refuses the name: "part4294967296" gives none.
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

void push_declared_file(std::vector<std::string>& files, const std::optional<std::string>& value) {
    if (!value) return;
    std::string path = *value;
    std::ranges::replace(path, '\\', '/');
    // The check runs after the slash change, so "a\\b" and "a/b" count as one file.
    if (path.empty() || std::ranges::find(files, path) != files.end()) return;
    files.push_back(std::move(path));
}

bool is_confined_path(std::string_view declared) {
    // A NUL would cut the path short at the system call; no such file can exist anyway.
    if (declared.empty() || declared.find('\0') != std::string_view::npos) return false;
    const fs::path p{std::string(declared)};
    // Refuses "/x" and, where the platform has them, drive or network roots.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    // "." and empty components name the folder they stand in, so they are passed over; what is
    // left must name something below the session folder.
    bool names_entry = false;
    // "a/../b" stops at ".." and is refused; "./" splits into "." and "", neither names an entry,
    // so it is refused too.
    for (std::size_t start = 0;;) {
        const std::size_t slash = declared.find('/', start);
        const std::string_view component = declared.substr(start, slash - start);
        if (component == "..") return false;
        names_entry |= !component.empty() && component != ".";
        if (slash == std::string_view::npos) return names_entry;
        start = slash + 1;
    }
}

std::vector<std::string> find_missing_files(const fs::path& session_folder, std::span<const std::string> declared) {
    std::vector<std::string> missing;
    for (const std::string& rel : declared) {
        // stat, not open: a FIFO or device is judged by its type without ever being opened.
        struct stat st {};
        // The `&&` chain stops at an unconfined path, so it is never joined or examined; stat
        // follows links to their target.
        const bool present = is_confined_path(rel) && ::stat((session_folder / rel).c_str(), &st) == 0 &&
                             S_ISREG(st.st_mode) && st.st_size > 0;
        if (!present) missing.push_back(rel);
    }
    return missing;
}

PartCheck check_part(const fs::path& session_folder, const fs::path& part_folder, std::string_view part_name,
                     std::uint32_t number, const Meta& meta, const ScanOptions& scan) {
    return check_part(session_folder, part_folder, part_name, number, PartFiles(meta), scan);
}

PartCheck check_part(const fs::path& session_folder, const fs::path& part_folder, std::string_view part_name,
                     std::uint32_t number, const PartFiles& files, const ScanOptions& scan) {
    Findings findings;

    // Steps 1–3: what the meta declares for this part, and whether it is there.
    const std::vector<std::string> declared = files.of(number);
    std::vector<std::string> missing;
    // With nothing declared, one failure stands for the part and `missing` stays empty.
    if (declared.empty()) {
        findings.fail(QcFailureCode::MISSING_FILES, "meta 未声明该分片的任何文件");
    } else {
        missing = find_missing_files(session_folder, declared);
        if (!missing.empty())
            findings.fail(QcFailureCode::MISSING_FILES,
                          fmt::format("缺失 {} 个文件: {}", missing.size(), fmt::join(missing, ", ")));
    }

    // Step 4: camera timestamps.
    EyeResult left, right;
    // Left is read before right, so its failure text comes first.
    analyse_eye(part_folder, declared, Eye::Left, scan, left, findings);
    analyse_eye(part_folder, declared, Eye::Right, scan, right, findings);

    // Steps 5–7: intervals, frame counts and alignment of the eyes, judged only on both.
    std::optional<std::int64_t> start_skew, end_skew;
    // When only one eye was read, no interval, count or skew judgement is made.
    if (left.stats && right.stats) {
        if (!left.has_frames() || !right.has_frames()) {
            findings.fail(QcFailureCode::NO_FRAMES, "时间戳文件没有有效帧");
        } else {
            const PtsStats& l = *left.stats;
            const PtsStats& r = *right.stats;
            judge_intervals(l, Eye::Left, findings);
            judge_intervals(r, Eye::Right, findings);
            if (l.frames != r.frames) {
                // The divergence is described on the eye with fewer frames: left 100 and right 103
                // give a difference of 3, described on the left.
                const bool left_fewer = l.frames < r.frames;
                findings.fail(QcFailureCode::EYE_FRAME_MISMATCH,
                              fmt::format("左右目帧数差 {} (左 {} / 右 {})；{}",
                                          left_fewer ? r.frames - l.frames : l.frames - r.frames, l.frames, r.frames,
                                          left_fewer ? describe_frame_divergence(l, Eye::Left)
                                                     : describe_frame_divergence(r, Eye::Right)));
            }
            // Both skews are kept for the record even when neither exceeds the bound.
            start_skew = wrapping_sub(*l.first_ts, *r.first_ts);
            end_skew = wrapping_sub(*l.last_ts, *r.last_ts);
            if (magnitude(*start_skew) > kEyeSkewAboveUs)
                findings.warn(QcWarningCode::EYE_START_SKEW, skew_text(true, *start_skew, l, r));
            if (magnitude(*end_skew) > kEyeSkewAboveUs)
                findings.warn(QcWarningCode::EYE_END_SKEW, skew_text(false, *end_skew, l, r));
        }
    }

    // Step 8: motion sensor. An unreadable file leaves no trace.
    const auto imu_rel = std::ranges::find_if(
        declared, [](const std::string& rel) { return rel.find("imu") != std::string::npos && rel.ends_with(".csv"); });
    if (imu_rel != declared.end() && is_confined_path(*imu_rel)) {
        if (auto samples = read_imu_timestamps(part_folder / file_name_of(*imu_rel), scan)) {
            for (auto [eye, result] : {std::pair{Eye::Left, &left}, std::pair{Eye::Right, &right}})
                if (result->stats) result->alignment = imu_alignment(eye, result->stats->timestamps, *samples);
        }
    }
    for (auto [eye, result] : {std::pair{Eye::Left, &left}, std::pair{Eye::Right, &right}}) {
        const auto& a = result->alignment;
        // The bound is inclusive here (`>=`), so the text shows kMisalignedFromUs - 1 in
        // milliseconds as the "over" value.
        if (a && a->max_delta && *a->max_delta >= kMisalignedFromUs)
            findings.warn(QcWarningCode::IMU_MISALIGNED,
                          fmt::format("{}与 IMU 最近邻时间差最大 {:.2f}ms，超过 {}ms 的帧共 {} 个", eye_label(eye),
                                      static_cast<double>(*a->max_delta) / 1000.0, (kMisalignedFromUs - 1) / 1000,
                                      a->misaligned_count));
    }

    // Step 9: duration, from the left eye alone.
    std::optional<double> duration_sec;
    if (left.has_frames()) {
        // A wrapped, negative span also counts as shorter than the bound and fails.
        const std::int64_t duration = wrapping_sub(*left.stats->last_ts, *left.stats->first_ts);
        duration_sec = static_cast<double>(duration) / 1e6;
        if (duration < kShortestPartUs)
            findings.fail(QcFailureCode::PART_TOO_SHORT,
                          fmt::format("时长 {:.1f}s 短于 {}s", *duration_sec, kShortestPartUs / 1'000'000));
    }

    // Step 10: the record.
    PartCheck part;
    part.part = std::string(part_name);
    part.path = from_utf8_lossy(part_folder.native());
    // Warnings never change `passed`; only failures do.
    part.passed = findings.failures.empty();
    part.failures = std::move(findings.failures);
    part.warnings = std::move(findings.warnings);
    part.detail = joined(findings.details);
    part.warning_detail = joined(findings.warning_details);
    part.duration_sec = duration_sec;
    part.left_frame_count = as_count(left.stats, &PtsStats::frames);
    part.right_frame_count = as_count(right.stats, &PtsStats::frames);
    part.left_gap_count = as_count(left.stats, &PtsStats::long_interval_count);
    part.right_gap_count = as_count(right.stats, &PtsStats::long_interval_count);
    // The larger `max_interval` of the two eyes, in milliseconds; absent when neither eye was
    // read.
    for (const auto* s : {&left.stats, &right.stats})
        if (*s) part.max_gap_ms = std::max(part.max_gap_ms.value_or(0.0), static_cast<double>((*s)->max_interval) / 1000.0);
    if (start_skew) part.start_skew_ms = static_cast<double>(*start_skew) / 1000.0;
    if (end_skew) part.end_skew_ms = static_cast<double>(*end_skew) / 1000.0;
    // Gaps are listed left eye first, then right, each in the order its stats hold them.
    for (auto [eye, result] : {std::pair{Eye::Left, &left}, std::pair{Eye::Right, &right}}) {
        if (!result->stats) continue;
        for (const LongInterval& g : result->stats->long_intervals)
            part.frame_gaps.push_back({std::string(eye_name(eye)), static_cast<std::int64_t>(g.frame),
                                       static_cast<double>(g.interval_us) / 1000.0});
    }
    for (auto [eye, result] : {std::pair{Eye::Left, &left}, std::pair{Eye::Right, &right}}) {
        const auto& a = result->alignment;
        // An eye without alignment, or with no nearest-neighbour delta, leaves its alignment
        // fields and list empty.
        if (!a || !a->max_delta) continue;
        const double max_ms = static_cast<double>(*a->max_delta) / 1000.0;
        const auto count = static_cast<std::int64_t>(a->misaligned_count);
        (eye == Eye::Left ? part.imu_align_left_max_ms : part.imu_align_right_max_ms) = max_ms;
        (eye == Eye::Left ? part.imu_misalign_left_count : part.imu_misalign_right_count) = count;
        for (const MisalignedFrame& m : a->misalignments)
            part.imu_misalignments.push_back({std::string(eye_name(m.eye)), static_cast<std::int64_t>(m.frame),
                                              m.frame_ts_us, m.imu_ts_us, m.delta_ms});
    }
    part.missing_files = std::move(missing);
    return part;
}

}  // namespace tavik::qc
