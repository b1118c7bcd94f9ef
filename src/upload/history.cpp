/*
 * Converts upload records and their parts to and from camelCase JSON, and keeps the in-memory
 * history that is saved to and loaded from one file. UploadHistoryStore holds shared pointers to
 * const records, newest first, capped at kMaxUploadRecords. Each change replaces a pointer instead
 * of editing a record, and bumps a change counter. A save copies the pointers and the counter
 * under the lock, writes the file from that snapshot without holding the lock, and then marks the
 * counter as saved; saved_through therefore tells a caller whether a given change is on disk.
 * Loading starts with an empty history when the file is missing or unusable.
 */
#include "upload/history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::history");

// Far above 500 records of thousands of files each; a larger file is treated as unreadable.
constexpr std::uint64_t kMaxFileBytes = 1024ull * 1024 * 1024;

// An absent text becomes JSON null rather than a missing key, so to_json always writes these keys.
nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// The file is written straight from the records, byte for byte as the pretty dump of their
// to_json() trees: no tree of the whole history is built for a save.
void write_opt_text(json::TextWriter& w, std::string_view key, const std::optional<std::string>& s) {
    // The key is written even when the value is absent, matching opt_text's null in to_json.
    w.key(key);
    if (s) w.value(*s);
    else w.raw("null");
}

// Key order must match FileOrigin::to_json, because the saved text is meant to equal the pretty
// dump of the to_json trees.
void write_origin(json::TextWriter& w, const FileOrigin& o) {
    w.begin_object().member("realPath", o.real_path).member("device", o.device).member("inode", o.inode);
    w.member("ctimeSec", o.ctime_sec).member("ctimeNsec", o.ctime_nsec).end_object();
}

// Members are written in UploadRecord::to_json's order, with optional texts as null and with
// origin and sourceOrigin left out when absent. A change to either function must be made in the
// other too, or a saved file and to_json will disagree.
void write_record(json::TextWriter& w, const UploadRecord& r) {
    w.begin_object().member("id", r.id).member("source", r.source).member("bucket", r.bucket);
    w.member("prefix", r.prefix).member("status", json::variant_name(r.status));
    w.member("totalFiles", r.total_files).member("completedFiles", r.completed_files);
    w.member("failedFiles", r.failed_files).member("skippedFiles", r.skipped_files);
    w.member("totalBytes", r.total_bytes).member("uploadedBytes", r.uploaded_bytes);
    w.member("startedAt", r.started_at).member("finishedAt", r.finished_at);
    w.key("sessions").begin_array();
    for (const auto& s : r.sessions) {
        // Session members follow SessionRecord::to_json's order.
        w.begin_object().member("sessionPath", s.session_path).member("bytes", s.bytes).member("reported", s.reported);
        write_opt_text(w, "reportError", s.report_error);
        w.end_object();
    }
    w.end_array();
    write_opt_text(w, "error", r.error);
    write_opt_text(w, "tenantId", r.tenant_id);
    write_opt_text(w, "configName", r.config_name);
    w.member("averageSpeed", r.average_speed);
    w.key("files").begin_array();
    for (const auto& f : r.files) {
        w.begin_object().member("path", f.path).member("key", f.key).member("size", f.size).member("status", f.status);
        write_opt_text(w, "error", f.error);
        // origin is left out entirely when unknown, as in FileRecord::to_json.
        if (f.origin) write_origin(w.key("origin"), *f.origin);
        w.end_object();
    }
    w.end_array();
    if (r.source_origin) {
        const SourceOrigin& o = *r.source_origin;
        w.key("sourceOrigin").begin_object().member("realPath", o.real_path).member("device", o.device);
        w.member("inode", o.inode).end_object();
    }
    w.end_object();
}

// How much text is built before it is written: the file goes out in pieces of about this size
// through one buffer.
constexpr std::size_t kFilePiece = 256 * 1024;

}  // namespace

// All five keys are required once an origin object is present. A file without one has no origin at
// all, because FileRecord reads it with opt.
json::Expected<FileOrigin> FileOrigin::from_json(const json::Value& v) {
    json::ObjectReader r(v, "FileOrigin");
    FileOrigin o{
        .real_path = r.req<std::string>("realPath"),
        .device = r.req<std::uint64_t>("device"),
        .inode = r.req<std::uint64_t>("inode"),
        .ctime_sec = r.req<std::int64_t>("ctimeSec"),
        .ctime_nsec = r.req<std::int64_t>("ctimeNsec"),
    };
    return r.finish(std::move(o));
}

nlohmann::ordered_json FileOrigin::to_json() const {
    nlohmann::ordered_json j;
    j["realPath"] = real_path;
    j["device"] = device;
    j["inode"] = inode;
    j["ctimeSec"] = ctime_sec;
    j["ctimeNsec"] = ctime_nsec;
    return j;
}

// Unlike FileOrigin, no change time is kept for the source folder: only its path, device and
// inode.
json::Expected<SourceOrigin> SourceOrigin::from_json(const json::Value& v) {
    json::ObjectReader r(v, "SourceOrigin");
    SourceOrigin o{
        .real_path = r.req<std::string>("realPath"),
        .device = r.req<std::uint64_t>("device"),
        .inode = r.req<std::uint64_t>("inode"),
    };
    return r.finish(std::move(o));
}

nlohmann::ordered_json SourceOrigin::to_json() const {
    nlohmann::ordered_json j;
    j["realPath"] = real_path;
    j["device"] = device;
    j["inode"] = inode;
    return j;
}

// status here is a free string, not the task status enum. error and origin are optional; the other
// four keys are required.
json::Expected<FileRecord> FileRecord::from_json(const json::Value& v) {
    json::ObjectReader r(v, "FileRecord");
    FileRecord f{
        .path = r.req<std::string>("path"),
        .key = r.req<std::string>("key"),
        .size = r.req<std::uint64_t>("size"),
        .status = r.req<std::string>("status"),
        .error = r.opt<std::string>("error"),
        .origin = r.opt<FileOrigin>("origin"),
    };
    return r.finish(std::move(f));
}

nlohmann::ordered_json FileRecord::to_json() const {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["key"] = key;
    j["size"] = size;
    j["status"] = status;
    j["error"] = opt_text(error);
    // Kept only when known, so a record without it is written as it always was.
    if (origin) j["origin"] = origin->to_json();
    return j;
}

json::Expected<SessionRecord> SessionRecord::from_json(const json::Value& v) {
    json::ObjectReader r(v, "SessionRecord");
    SessionRecord s{
        .session_path = r.req<std::string>("sessionPath"),
        .bytes = r.req<std::uint64_t>("bytes"),
        .reported = r.req<bool>("reported"),
        .report_error = r.opt<std::string>("reportError"),
    };
    return r.finish(std::move(s));
}

nlohmann::ordered_json SessionRecord::to_json() const {
    nlohmann::ordered_json j;
    j["sessionPath"] = session_path;
    j["bytes"] = bytes;
    j["reported"] = reported;
    j["reportError"] = opt_text(report_error);
    return j;
}

json::Expected<UploadRecord> UploadRecord::from_json(const json::Value& v) {
    // Records are objects and statuses their seven wire strings; the reader's other spellings
    // (a record as a sequence, a status as {"completed":null}) are not this file's.
    if (!v.is<json::Object>()) return std::unexpected(json::Error::at(v, "invalid type: expected struct UploadRecord"));
    // A status that is present but not a string is refused here with its own message, before the
    // generic reader runs. The enum reader therefore never sees the object spelling.
    if (const json::Value* status = v.find("status"); status && !status->is<std::string>())
        return std::unexpected(json::Error::at(*status, "invalid type: expected a string for field `status`"));
    json::ObjectReader r(v, "UploadRecord");
    // Every counter and timestamp is required. averageSpeed may be missing and then reads as 0.
    UploadRecord u{
        .id = r.req<std::string>("id"),
        .source = r.req<std::string>("source"),
        .bucket = r.req<std::string>("bucket"),
        .prefix = r.req<std::string>("prefix"),
        .status = r.req<UploadTaskStatus>("status"),
        .total_files = r.req<std::uint64_t>("totalFiles"),
        .completed_files = r.req<std::uint64_t>("completedFiles"),
        .failed_files = r.req<std::uint64_t>("failedFiles"),
        .skipped_files = r.req<std::uint64_t>("skippedFiles"),
        .total_bytes = r.req<std::uint64_t>("totalBytes"),
        .uploaded_bytes = r.req<std::uint64_t>("uploadedBytes"),
        .started_at = r.req<std::int64_t>("startedAt"),
        .finished_at = r.req<std::int64_t>("finishedAt"),
        .sessions = r.list<SessionRecord>("sessions"),
        .error = r.opt<std::string>("error"),
        .tenant_id = r.opt<std::string>("tenantId"),
        .config_name = r.opt<std::string>("configName"),
        .average_speed = r.opt_or<std::uint64_t>("averageSpeed", 0),
        .files = r.list<FileRecord>("files"),
        .source_origin = r.opt<SourceOrigin>("sourceOrigin"),
    };
    return r.finish(std::move(u));
}

// This key order defines the layout that write_record produces, so the two must stay in step.
nlohmann::ordered_json UploadRecord::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["source"] = source;
    j["bucket"] = bucket;
    j["prefix"] = prefix;
    j["status"] = json::variant_name(status);
    j["totalFiles"] = total_files;
    j["completedFiles"] = completed_files;
    j["failedFiles"] = failed_files;
    j["skippedFiles"] = skipped_files;
    j["totalBytes"] = total_bytes;
    j["uploadedBytes"] = uploaded_bytes;
    j["startedAt"] = started_at;
    j["finishedAt"] = finished_at;
    auto s = nlohmann::ordered_json::array();
    for (const auto& x : sessions) s.push_back(x.to_json());
    j["sessions"] = std::move(s);
    j["error"] = opt_text(error);
    j["tenantId"] = opt_text(tenant_id);
    j["configName"] = opt_text(config_name);
    j["averageSpeed"] = average_speed;
    auto f = nlohmann::ordered_json::array();
    for (const auto& x : files) f.push_back(x.to_json());
    j["files"] = std::move(f);
    if (source_origin) j["sourceOrigin"] = source_origin->to_json();
    return j;
}

// Each loaded record is moved into a shared const record, the form that every later change
// replaces rather than edits.
UploadHistoryStore::UploadHistoryStore(std::filesystem::path path, std::vector<UploadRecord> records)
    : path_(std::move(path)) {
    records_.reserve(records.size());
    for (auto& r : records) records_.push_back(std::make_shared<const UploadRecord>(std::move(r)));
}

// The shared record is built before the lock is taken. It goes to the front, and anything past
// kMaxUploadRecords is cut from the end, so the oldest records are dropped. The returned change
// number can later be passed to saved_through to learn whether this add is on disk.
std::uint64_t UploadHistoryStore::add_upload_record(UploadRecord record) {
    auto shared = std::make_shared<const UploadRecord>(std::move(record));
    std::lock_guard lock(mu_);
    records_.insert(records_.begin(), std::move(shared));
    if (records_.size() > kMaxUploadRecords) records_.resize(kMaxUploadRecords);
    return ++changes_;
}

// Only the first record with the id is replaced. false means no record has the id, and no change
// is counted.
bool UploadHistoryStore::set_record_sessions(std::string_view id, std::vector<SessionRecord> sessions) {
    std::lock_guard lock(mu_);
    for (auto& r : records_) {
        if (r->id == id) {
            // A save may be writing the old record: it is replaced, not changed.
            auto changed = std::make_shared<UploadRecord>(*r);
            changed->sessions = std::move(sessions);
            r = std::move(changed);
            ++changes_;
            return true;
        }
    }
    return false;
}

// Returns copies, so callers read them without the lock and do not see later changes.
std::vector<UploadRecord> UploadHistoryStore::list_upload_records() const {
    std::lock_guard lock(mu_);
    std::vector<UploadRecord> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(*r);
    return out;
}

// The first match wins. The not-found error is built after the lock is released.
Result<UploadRecord> UploadHistoryStore::find_upload_record(std::string_view id) const {
    {
        std::lock_guard lock(mu_);
        for (const auto& r : records_)
            if (r->id == id) return *r;
    }
    return fail(AppError::other(fmt::format("upload record {} not found", id)));
}

// Counts as a change, so saved_through reports it only after a later save.
void UploadHistoryStore::clear_upload_records() {
    std::lock_guard lock(mu_);
    records_.clear();
    ++changes_;
}

Status UploadHistoryStore::save_upload_history() {
    // save_mu_ serialises saves: two saves never write the file at once, and each later save takes
    // its snapshot after the earlier one did.
    std::lock_guard save(save_mu_);
    // The records as they are now, shared: they are never changed in place, so the text is
    // written from them after the history lock is released.
    std::vector<std::shared_ptr<const UploadRecord>> records;
    std::uint64_t snapshot = 0;
    {
        std::lock_guard lock(mu_);
        // Copies the pointers, not the records. Records removed or replaced after this point stay
        // alive through the copy until the write ends.
        records = records_;
        snapshot = changes_;
    }
    // The parent folder is created first so that the temporary file beside the target can be
    // written.
    if (path_.has_parent_path())
        if (auto st = ensure_dir(path_.parent_path()); !st) return fail(st.error().to_app_error());
    // "upload-history.json" -> "upload-history.json.tmp"
    auto written = write_file_atomic(path_, default_tmp_path(path_), [&](const ByteSink& sink) {
        // Text is built in `piece` and handed to `sink` whenever it reaches kFilePiece, so memory
        // stays near one piece instead of the whole history. A false from sink stops adding
        // records.
        std::string piece;
        // The size check runs only after a whole record is written, so a piece can grow past
        // kFilePiece by one record; the extra room covers most such overshoots.
        piece.reserve(kFilePiece + 16 * 1024);
        json::TextWriter w(piece, json::TextWriter::Layout::Pretty);
        w.begin_array();
        for (const auto& r : records) {
            write_record(w, *r);
            // For example, a 250 KiB piece plus a 10 KiB record reaches 260 KiB and is sent whole.
            // The next record then starts in the cleared piece while the writer keeps its nesting
            // state.
            if (piece.size() >= kFilePiece) {
                if (!sink(piece)) return;
                piece.clear();
            }
        }
        w.end_array();
        // The closing bracket and any remainder go out last, so an empty history is still written
        // as an empty array.
        sink(piece);
    });
    // On failure saved_ is not advanced, so saved_through keeps treating these changes as unsaved.
    if (!written) return fail(written.error().to_app_error());
    // Saves are ordered, so a later snapshot never lands before an earlier one.
    std::lock_guard lock(mu_);
    saved_ = std::max(saved_, snapshot);
    return {};
}

// True once a completed save took its snapshot at or after change number `change`. For example, if
// add returns 7, then a save that snapshotted 7 or more makes saved_through(7) true.
bool UploadHistoryStore::saved_through(std::uint64_t change) const {
    std::lock_guard lock(mu_);
    return saved_ >= change;
}

// Always returns a store. A missing file gives an empty history with no warning. An unreadable
// file, bytes that are not valid UTF-8, or an unparsable text also give an empty history.
std::shared_ptr<UploadHistoryStore> load_upload_history(const std::filesystem::path& path) {
    std::vector<UploadRecord> records;
    // At most kMaxFileBytes is read. A larger file comes back as an error and is handled like any
    // other unreadable file.
    auto bytes = read_file_capped(path, kMaxFileBytes);
    if (!bytes) {
        // A link, a folder, a file over the cap: the next save would replace it, so say so.
        if (!bytes.error().not_found())
            log::warn(kLogTarget, "upload history at {} is unreadable: {}", path.string(), bytes.error().text);
    } else if (is_valid_utf8(*bytes)) {
        // The file is one array parsed as a whole, so one bad record fails the parse and the
        // history starts empty.
        auto parsed = json::parse_as<std::vector<UploadRecord>>(*bytes);
        if (parsed) records = std::move(*parsed);
        else log::warn(kLogTarget, "upload history at {} is unreadable: {}", path.string(), parsed.error().full());
    }
    return std::make_shared<UploadHistoryStore>(path, std::move(records));
}

}  // namespace tavik::upload
