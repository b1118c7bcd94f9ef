#include "qc/report_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace tavik::qc {

namespace {

namespace fs = std::filesystem;

template <class Code>
std::string join_codes(const std::vector<Code>& codes) {
    std::string out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) out += '|';
        out += code_name(codes[i]);
    }
    return out;
}

std::string join_blank(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out;
}

std::string decimal_cell(const std::optional<double>& v) { return v ? format_csv_decimal(*v) : std::string(); }
std::string integer_cell(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

using Row = std::array<std::string, kCsvColumns>;

Row part_row(const QcRecord& record, const PartCheck& p) {
    return {record.check.name,
            p.part,
            p.passed ? "true" : "false",
            join_codes(p.failures),
            join_codes(p.warnings),
            decimal_cell(p.duration_sec),
            integer_cell(p.left_frame_count),
            integer_cell(p.right_frame_count),
            integer_cell(p.left_gap_count),
            integer_cell(p.right_gap_count),
            decimal_cell(p.max_gap_ms),
            decimal_cell(p.start_skew_ms),
            decimal_cell(p.end_skew_ms),
            decimal_cell(p.imu_align_left_max_ms),
            decimal_cell(p.imu_align_right_max_ms),
            join_blank(p.missing_files),
            p.detail.value_or(std::string()),
            p.warning_detail.value_or(std::string())};
}

// A record without parts gets one row, whatever the reason it has none.
Row partless_row(const QcRecord& record) {
    Row row{};
    row[0] = record.check.name;
    row[2] = "false";
    row[3] = std::string(code_name(QcFailureCode::META_UNREADABLE));
    row[15] = join_blank(record.check.missing_files);
    row[16] = record.check.error.value_or(std::string());
    return row;
}

// The report file chosen through a dialog may be a link to the real one; the read itself keeps
// the outside-file rules (regular file, capped, never blocking). The error carries the reason only.
Result<std::string> read_report_text(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::canonical(fs::path(path), ec);
    // A missing file, or a link to one, fails here with the OS's own text.
    if (ec) return fail(AppError::other(os_error_text(ec.value())));
    auto bytes = read_file_capped(target, kImportFileCap);
    if (!bytes) {
        std::string why = bytes.error().too_large()
                              ? fmt::format("file is larger than {} bytes", kImportFileCap)
                              : bytes.error().text;
        return fail(AppError::other(std::move(why)));
    }
    if (!is_valid_utf8(*bytes)) return fail(AppError::other("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

// The operator's file, written in place as any "save as" does: created or truncated, then filled.
// No temporary sibling, so a file of the operator's next to it is never touched, and a link
// at `path` is written through. O_NONBLOCK: a FIFO of that name fails instead of waiting for a
// reader.
Status write_report_file(const fs::path& path, std::string_view content) {
    int fd = -1;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(AppError::other(os_error_text(errno)));
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(AppError::other(os_error_text(e)));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(AppError::other(os_error_text(errno)));
    return {};
}

}  // namespace

bool is_csv_report_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return ascii_iequals(name.substr(dot + 1), "csv");
}

std::string write_csv_row(std::span<const std::string> cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += ',';
        const std::string& cell = cells[i];
        if (cell.find_first_of(",\"\n\r") == std::string::npos) {
            line += cell;
            continue;
        }
        line += '"';
        for (char c : cell) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    line += '\n';
    return line;
}

std::string format_csv_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // fmt rounds the exact binary value, so only true ties go to the even digit.
    return fmt::format("{:.3f}", value);
}

std::string quality_report_csv(std::span<const QcRecord> records) {
    std::string out(kCsvHeader);
    for (const QcRecord& record : records) {
        if (record.check.parts.empty()) {
            out += write_csv_row(partless_row(record));
            continue;
        }
        for (const PartCheck& p : record.check.parts) out += write_csv_row(part_row(record, p));
    }
    return out;
}

std::string quality_report_json(std::span<const QcRecord> records) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : records) list.push_back(r.to_json());
    return json::dump_pretty(list);
}

json::Expected<std::vector<QcRecord>> parse_quality_report(std::string text) {
    auto value = json::parse_owned(std::move(text));
    if (!value) return std::unexpected(std::move(value.error()));
    // The history file's {"records": [...]} is refused here too: only the bare array is a report.
    return json::read<std::vector<QcRecord>>(*value);
}

Result<std::string> export_quality_report(const QcHistoryStore& history, const std::string& path,
                                          const std::optional<std::vector<std::string>>& session_paths) {
    std::vector<QcRecord> records = list_qc_records(history);
    if (session_paths) {
        std::erase_if(records, [&](const QcRecord& r) {
            return std::find(session_paths->begin(), session_paths->end(), r.check.path) == session_paths->end();
        });
    }
    if (records.empty()) return fail(AppError::other("没有可导出的质检结果"));

    const std::string content = is_csv_report_path(path) ? quality_report_csv(records) : quality_report_json(records);

    const fs::path target(path);
    if (target.has_parent_path()) {
        if (auto made = ensure_dir(target.parent_path()); !made) return fail(AppError::other(made.error().text));
    }
    if (auto written = write_report_file(target, content); !written) return fail(std::move(written.error()));
    return path;
}

Result<std::size_t> import_quality_report(const runtime::Workers& workers, QcHistoryStore& history, const std::string& path) {
    auto text = runtime::run_blocking(workers, [path] { return read_report_text(path); });
    // A job that ended abnormally counts as a failed read too.
    if (!text) return fail(AppError::other("无法读取文件：" + text.error().text()));
    auto records = parse_quality_report(std::move(*text));
    if (!records) return fail(AppError::other("无法解析质检报告：" + records.error().full()));
    if (records->empty()) return fail(AppError::other("文件中没有质检记录"));
    return import_qc_records(history, std::move(*records));
}

}  // namespace tavik::qc
