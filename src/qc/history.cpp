#include "qc/history.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tavik::qc {

namespace {

using nlohmann::ordered_json;

const std::string& log_target() {
    static const std::string target = log::target("qc::report");
    return target;
}

std::string compared_form(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

void keep_limit(std::vector<QcRecord>& records) {
    if (records.size() > kQcHistoryLimit) records.resize(kQcHistoryLimit);
}

// What a record or the file's object reads as: an object only, although ObjectReader would also
// take an array of the fields.
json::Expected<void> require_object(const json::Value& v, std::string_view name) {
    if (v.is<json::Object>()) return {};
    return std::unexpected(json::invalid_type(v, "struct " + std::string(name)));
}

struct QcFile {
    std::vector<QcRecord> records;

    static json::Expected<QcFile> from_json(const json::Value& v) {
        if (auto ok = require_object(v, "QcFile"); !ok) return std::unexpected(std::move(ok.error()));
        json::ObjectReader r(v, "QcFile");
        QcFile f{.records = r.list<QcRecord>("records")};
        return r.finish(std::move(f));
    }
};

}  // namespace

// ---- QcRecord and the file's text ---------------------------------------------------------------

ordered_json QcRecord::to_json() const {
    ordered_json j = ordered_json::object();
    j["id"] = id;
    j["source"] = source;
    check.append_json(j);
    return j;
}

json::Expected<QcRecord> QcRecord::from_json(const json::Value& v) {
    if (auto ok = require_object(v, "QcRecord"); !ok) return std::unexpected(std::move(ok.error()));
    // The record's own keys decide first; every other key is the check's to judge.
    json::ObjectReader r(v, "QcRecord");
    std::string id = r.req<std::string>("id");
    std::string source = r.req<std::string>("source");
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    auto check = SessionCheck::from_json(v);
    if (!check) return std::unexpected(std::move(check.error()));
    return QcRecord{.id = std::move(id), .source = std::move(source), .check = std::move(*check)};
}

std::string qc_file_text(const std::vector<QcRecord>& records) {
    ordered_json list = ordered_json::array();
    for (const QcRecord& r : records) list.push_back(r.to_json());
    ordered_json file = ordered_json::object();
    file["records"] = std::move(list);
    return json::dump_pretty(file);
}

json::Expected<std::vector<QcRecord>> parse_qc_file(std::string text) {
    auto file = json::parse_owned_as<QcFile>(std::move(text));
    if (!file) return std::unexpected(std::move(file.error()));
    return std::move(file->records);
}

// ---- the store ----------------------------------------------------------------------------------

QcHistoryStore::QcHistoryStore(std::filesystem::path path, std::vector<QcRecord> records)
    : path_(std::move(path)), records_(std::move(records)) {}

std::shared_ptr<QcHistoryStore> load_qc_history(std::filesystem::path path) {
    std::vector<QcRecord> records;
    // A missing file, or a folder or unreadable file in its place, simply means no history. A
    // link is not followed (the next save replaces it) and a file beyond the cap is not read; both
    // are said, since the history they hold is about to be lost.
    auto text = read_file_capped(path, kQcHistoryFileCap);
    if (text) {
        if (auto parsed = parse_qc_file(std::move(*text))) {
            records = std::move(*parsed);
        } else {
            log::warn(log_target(), "ignoring unreadable qc history at {}: {}", path.string(), parsed.error().full());
        }
    } else if (text.error().too_large() || text.error().os_errno == ELOOP) {
        log::warn(log_target(), "ignoring unreadable qc history at {}: {}", path.string(),
                  text.error().too_large() ? fmt::format("larger than {} MiB", kQcHistoryFileCap / (1024 * 1024))
                                           : text.error().text);
    }
    return std::make_shared<QcHistoryStore>(std::move(path), std::move(records));
}

Status save_qc_history(QcHistoryStore& store) {
    // Serialise saves and copy only once this save's turn has come: a later save always writes a
    // copy at least as new, so the file never ends with an older list.
    std::lock_guard save_lock(store.save_mu_);
    std::vector<QcRecord> copy = list_qc_records(store);
    const std::string text = qc_file_text(copy);

    if (const auto parent = store.path_.parent_path(); !parent.empty()) {
        if (auto made = ensure_dir(parent); !made) return fail(AppError::other(made.error().text));
    }
    // Atomic replace, not an in-place rewrite: a crash mid-write must not cost the history.
    if (auto written = write_file_atomic(store.path_, text); !written)
        return fail(AppError::other(written.error().text));
    return {};
}

Status record_qc_checks(QcHistoryStore& store, std::vector<QcRecord> records) {
    {
        std::lock_guard lock(store.mu_);
        // Equivalent to "for each new record: drop held records of its path, insert in front",
        // in one pass: the batch reversed, a path kept only at its last occurrence in the batch,
        // then the held records whose path the batch does not name.
        std::vector<QcRecord> next;
        next.reserve(records.size() + store.records_.size());
        std::unordered_set<std::string> seen;
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (seen.insert(it->check.path).second) next.push_back(std::move(*it));
        for (QcRecord& held : store.records_)
            if (!seen.contains(held.check.path)) next.push_back(std::move(held));
        keep_limit(next);
        store.records_ = std::move(next);
    }
    return save_qc_history(store);
}

std::vector<QcRecord> list_qc_records(const QcHistoryStore& store) {
    std::lock_guard lock(store.mu_);
    return store.records_;
}

std::optional<QcRecord> find_latest_qc_record(const QcHistoryStore& store, std::string_view session_path) {
    const std::string wanted = compared_form(session_path);
    std::lock_guard lock(store.mu_);
    for (const QcRecord& r : store.records_)
        if (compared_form(r.check.path) == wanted) return r;
    return std::nullopt;
}

Status clear_qc_history(QcHistoryStore& store) {
    {
        std::lock_guard lock(store.mu_);
        store.records_.clear();
    }
    return save_qc_history(store);
}

Result<std::size_t> import_qc_records(QcHistoryStore& store, std::vector<QcRecord> records) {
    const std::size_t given = records.size();
    for (QcRecord& r : records) r.id = uuid_v4();
    keep_limit(records);  // only the first 500 given can survive the cut
    {
        std::lock_guard lock(store.mu_);
        records.reserve(std::min(kQcHistoryLimit, records.size() + store.records_.size()));
        const std::size_t room = kQcHistoryLimit - records.size();
        const std::size_t kept = std::min(room, store.records_.size());
        records.insert(records.end(), std::make_move_iterator(store.records_.begin()),
                       std::make_move_iterator(store.records_.begin() + static_cast<std::ptrdiff_t>(kept)));
        store.records_ = std::move(records);
    }
    if (auto saved = save_qc_history(store); !saved) return fail(std::move(saved.error()));
    return given;
}

}  // namespace tavik::qc
