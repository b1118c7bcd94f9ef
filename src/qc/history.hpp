#pragma once
// The QC history: one record per checked session folder, newest first, kept in memory by one
// store and mirrored in "qc-history.json" in the application data folder.
//
// Locking: the history lock covers work in memory only (copy, insert, cut, scan). A save copies
// the list under it and writes after releasing it; saves run one at a time, each copying only
// once its turn has come, so the file always ends with the newest copy and never a mix.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "qc/results.hpp"

namespace tavik::qc {

inline constexpr std::string_view kQcHistoryFileName = "qc-history.json";
inline constexpr std::size_t kQcHistoryLimit = 500;
// The most a load reads: 500 records of real sessions take a few MiB; a larger file is refused
// with a warning rather than costing a gigabyte at every start.
inline constexpr std::uint64_t kQcHistoryFileCap = 64 * 1024 * 1024;

// One entry of the history. JSON: "id", "source", then the nine SessionCheck keys at the same
// level (not nested).
struct QcRecord {
    std::string id{};      // random UUID v4, lower-case hyphenated; fresh on import
    std::string source{};  // the folder the check was started on
    SessionCheck check{};  // check.path identifies the session

    nlohmann::ordered_json to_json() const;
    // An object only; "id" and "source" first, then the check from the same object.
    static json::Expected<QcRecord> from_json(const json::Value& v);
    bool operator==(const QcRecord&) const = default;
};

// The file's text: {"records": [...]} pretty-printed, two-space indent, no final newline.
std::string qc_file_text(const std::vector<QcRecord>& records);
// The file's text back: one object, "records" absent means none, null or repeated is refused.
json::Expected<std::vector<QcRecord>> parse_qc_file(std::string text);

class QcHistoryStore {
public:
    // Prefer load_qc_history; this one takes the records as they are (no limit applied).
    QcHistoryStore(std::filesystem::path path, std::vector<QcRecord> records);
    QcHistoryStore(const QcHistoryStore&) = delete;
    QcHistoryStore& operator=(const QcHistoryStore&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend Status save_qc_history(QcHistoryStore& store);
    friend Status record_qc_checks(QcHistoryStore& store, std::vector<QcRecord> records);
    friend std::vector<QcRecord> list_qc_records(const QcHistoryStore& store);
    friend std::optional<QcRecord> find_latest_qc_record(const QcHistoryStore& store, std::string_view session_path);
    friend Status clear_qc_history(QcHistoryStore& store);
    friend Result<std::size_t> import_qc_records(QcHistoryStore& store, std::vector<QcRecord> records);

    const std::filesystem::path path_;
    mutable std::mutex mu_;          // the history lock
    std::vector<QcRecord> records_;  // newest first
    std::mutex save_mu_;             // one save at a time; taken before mu_, never inside it
};

// Reads the file once at start-up. Never fails: a missing or unreadable file gives an empty
// history silently; content that is not a valid history gives an empty one and the warning
// "ignoring unreadable qc history at {path}: {reader's text}". The file is not touched.
std::shared_ptr<QcHistoryStore> load_qc_history(std::filesystem::path path);

// Writes the whole list (parent folders created). The file is replaced atomically through a
// sibling "qc-history.json.tmp", so a crash leaves the old or the new history. Errors: `Other`
// with the operating system's text alone.
Status save_qc_history(QcHistoryStore& store);

// For each record in order: drop every held record with exactly the same `path` (no
// normalisation), put the new one in front; then keep the first 500 and save (also for an empty
// batch). The list keeps its change when the save fails.
Status record_qc_checks(QcHistoryStore& store, std::vector<QcRecord> records);

std::vector<QcRecord> list_qc_records(const QcHistoryStore& store);

// The newest record whose path equals `session_path` once every "\" on both sides is "/".
std::optional<QcRecord> find_latest_qc_record(const QcHistoryStore& store, std::string_view session_path);

// Empties the list and saves; the list stays empty when the save fails.
Status clear_qc_history(QcHistoryStore& store);

// Gives every record a fresh id, puts them in front in the order given, keeps the first 500,
// saves. Returns the number given (before the limit), or the save's error.
Result<std::size_t> import_qc_records(QcHistoryStore& store, std::vector<QcRecord> records);

}  // namespace tavik::qc
