#pragma once
// Quality reports in files the operator chooses: export of the QC history (all of it, or chosen
// sessions) as an 18-column CSV table (one row per part) or as a pretty JSON array of records,
// and import of such a JSON array in front of the history. A CSV export cannot be imported.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime/workers.hpp"
#include "qc/history.hpp"

namespace tavik::qc {

inline constexpr std::string_view kCsvHeader =
    "session,part,passed,failures,warnings,duration_sec,left_frames,right_frames,left_gaps,right_gaps,max_gap_ms,"
    "start_skew_ms,end_skew_ms,imu_align_left_max_ms,imu_align_right_max_ms,missing_files,detail,warning_detail\n";
inline constexpr std::size_t kCsvColumns = 18;

// Import files above this size are refused unread.
inline constexpr std::uint64_t kImportFileCap = 256ull * 1024 * 1024;

// True when the last component's extension (text after its last ".", a leading "." not counting)
// is "csv" in any ASCII letter case.
bool is_csv_report_path(std::string_view path);

// One CSV line: cells joined by ","; a cell holding a comma, double quote, LF or CR is quoted
// with its quotes doubled; "\n" at the end.
std::string write_csv_row(std::span<const std::string> cells);

// Fixed point with three decimals, exact ties to the even digit ("12.500", "0.033", "0.062").
std::string format_csv_decimal(double value);

// The whole CSV file: header, then one row per part of each record (one row for a record
// without parts), UTF-8 without BOM, LF line ends.
std::string quality_report_csv(std::span<const QcRecord> records);

// The whole JSON file: the records as a pretty array, two-space indent, no final newline.
std::string quality_report_json(std::span<const QcRecord> records);

// An import file's text: exactly one JSON array of records (white space around it allowed).
// Errors carry the reader's text with line and column.
json::Expected<std::vector<QcRecord>> parse_quality_report(std::string text);

// `session_paths` absent: every record; else those whose path equals one of them exactly.
// Returns `path` once the file is written (parent folders created; an existing file is truncated
// and rewritten in place, through a link if `path` is one).
// Errors (all `Other`): "没有可导出的质检结果" when nothing is selected; the OS text alone when the
// folder or file cannot be written.
Result<std::string> export_quality_report(const QcHistoryStore& history, const std::string& path,
                                          const std::optional<std::vector<std::string>>& session_paths);

// Reads the file (as one blocking job of `workers`), puts its records in front of the history
// with fresh ids and returns how many the file held. Errors (all `Other`): "无法读取文件：{}",
// "无法解析质检报告：{}", "文件中没有质检记录", or the history save's OS text.
Result<std::size_t> import_quality_report(const runtime::Workers& workers, QcHistoryStore& history, const std::string& path);

}  // namespace tavik::qc
