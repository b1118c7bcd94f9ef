/*
 * Runs the submit pipeline for recordings. `submit_entry` refuses an entry bound under another
 * context and then claims it. It checks the folder through the injected check, stores the verdict,
 * registers the entry unless already registered, reports the verdict and queues the passing files
 * for upload, re-reading the entry from the ledger between stages. `Run` carries what a recording
 * has reached, so each stop or finish builds its item with the verdict and outcome so far.
 * `check_recording_folder` guards the check against a card pulled mid-way, and `submit_recordings`
 * runs each id once, answering repeats with the first answer.
 */
#include "ingestion/submit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "guard/screen.hpp"
#include "ingestion/context.hpp"
#include "qc/part_check.hpp"
#include "qc/platform.hpp"
#include "qc/session_check.hpp"
#include "upload/manager.hpp"

namespace tavik::ingestion {

namespace {

using ojson = nlohmann::ordered_json;

const std::string kLogTarget = log::target("ingestion::submit");

constexpr std::string_view kEntryRemovedText = "登记记录已被移除";
constexpr std::string_view kInFlightText = "该录制正在登记或提交中，请等待当前操作结束后再试";
constexpr std::string_view kUploadLiveText = "该录制上一次的上传任务仍在进行，请等待其结束后再提交";
constexpr std::string_view kNoReasonText = "未知原因，已停止后续步骤";
constexpr std::string_view kNoServerPathText = "登记状态未确认或平台未返回保存路径，已停止后续步骤";

// How far one recording has got, for the item it stops with.
struct Run {
    // The last copy read from the ledger; replaced after each stage that changes the stored entry.
    LedgerEntry entry;
    std::optional<std::string> baseline0{};
    // Set only when this run attempted a registration.
    std::optional<RegistrationOutcome> outcome{};

    // With `with_verdict` false the item carries neither verdict nor outcome; this is used when
    // the entry vanished after registration.
    SubmitResult stop(SubmitStage stage, std::optional<std::string> error, bool with_verdict = true) const {
        // The page shows the reason; a stop without one would look like a success.
        if (!error || error->empty()) error = std::string(kNoReasonText);
        return SubmitResult{.entry_id = entry.id,
                            .recording_name = entry.recording_name,
                            .stage = stage,
                            .ok = false,
                            .error = std::move(error),
                            .baseline0 = with_verdict ? baseline0 : std::nullopt,
                            .registration_outcome = with_verdict ? outcome : std::nullopt};
    }
    // `nothing_to_upload` is true when the run ends without queuing a task; otherwise `task_id`
    // names the queued task.
    SubmitResult done(bool nothing_to_upload, std::optional<std::string> task_id = std::nullopt) const {
        return SubmitResult{.entry_id = entry.id,
                            .recording_name = entry.recording_name,
                            .stage = SubmitStage::Done,
                            .ok = true,
                            .baseline0 = baseline0,
                            .registration_outcome = outcome,
                            .nothing_to_upload = nothing_to_upload,
                            .upload_task_id = std::move(task_id)};
    }
};

// An update whose result the pipeline does not look at: a failed save has already put the entry
// back as it was.
void update_quietly(IngestionLedger& ledger, const std::string& id, const std::function<void(LedgerEntry&)>& change) {
    (void)update_ledger_entry(ledger, id, change);
}

// The folder at `path` is still the one with the identity `before` and can still be listed.
bool same_readable_folder(const std::string& path, const struct stat& before) {
    // A fresh open by path rather than the descriptor held since before the check: only a new
    // lookup shows whether the path now names another folder or none.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat now {};
    // The same device and inode number mean the same folder; on success `fdopendir` takes over the
    // descriptor, so only the failure path closes it by hand.
    DIR* dir = ::fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino ? ::fdopendir(fd)
                                                                                                    : nullptr;
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    // `readdir` returns null both at the end and on an error, so errno is cleared first and read
    // after the loop to tell the two apart.
    errno = 0;
    while (::readdir(dir) != nullptr) {
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    return listed;
}

}  // namespace

ojson SubmitProgress::to_json() const {
    ojson j = ojson::object();
    j["entryId"] = entry_id;
    j["recordingName"] = recording_name;
    j["stage"] = json::variant_name(stage);
    return j;
}

ojson SubmitResult::to_json() const {
    ojson j = ojson::object();
    j["entryId"] = entry_id;
    j["recordingName"] = recording_name;
    j["stage"] = json::variant_name(stage);
    j["ok"] = ok;
    if (error) j["error"] = *error;
    if (baseline0) j["baseline0"] = *baseline0;
    if (registration_outcome) j["registrationOutcome"] = registration_outcome->to_json();
    j["nothingToUpload"] = nothing_to_upload;
    if (upload_task_id) j["uploadTaskId"] = *upload_task_id;
    return j;
}

// Both the state and the server's path are needed; paths compare by their pieces, so "a/b" and
// "a\b/" count as the same.
bool is_registration_consistent(const LedgerEntry& entry) {
    return entry.registration == RegistrationState::Registered && entry.server_session_path &&
           same_session_path(entry.session_path, *entry.server_session_path);
}

// Registered gives none; a Refused reason is passed on as is, and `Run::stop` replaces an empty
// one with the no-reason text.
std::optional<std::string> registration_stop_message(const RegistrationOutcome& outcome) {
    if (const auto* m = std::get_if<PathMismatch>(&outcome.value))
        return fmt::format("平台保存的路径与预览不一致：预览 {}，返回 {}", m->expected, m->returned);
    if (const auto* u = std::get_if<Unconfirmed>(&outcome.value))
        return fmt::format("登记结果未确认，已停止后续步骤：{}", u->reason);
    if (const auto* f = std::get_if<Refused>(&outcome.value)) return f->reason;
    return std::nullopt;
}

std::vector<upload::UploadFileInput> collect_upload_files(const LedgerEntry& entry, const qc::SessionCheck& check) {
    std::vector<upload::UploadFileInput> out;
    if (!check.has_uploadable) return out;
    // The views point into `check.parts`, which stays alive for the whole loop.
    std::unordered_set<std::string_view> passed;
    for (const auto& part : check.parts)
        if (part.passed) passed.insert(part.part);
    const std::filesystem::path base(entry.local_path);
    for (const auto& [relative, size] : entry.files) {
        const auto slash = relative.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(slash + 1);
        // The junk test looks at the last path component only, so a junk name inside a subfolder
        // is left out too.
        if (guard::is_junk_file_name(name)) continue;
        if (slash != std::string::npos) {
            const std::string_view first = std::string_view(relative).substr(0, relative.find('/'));
            // Only the first component decides the part: "X/y/z", where "X" is a part folder whose
            // part did not pass, is left out; a top-level file or a folder that is not a part is
            // kept.
            if (qc::part_number(first) && !passed.contains(first)) continue;
        }
        out.push_back(upload::UploadFileInput{.path = (base / relative).string(), .relative_key = relative});
    }
    return out;
}

std::expected<qc::SessionCheck, std::string> check_recording_folder(const std::string& local_path,
                                                                    const FileMap& bound_files,
                                                                    const SessionChecker& check) {
    // A card unplugged or moved since the scan, or pulled while the check reads it, would be
    // checked as a folder without its files and a FAIL registered and reported for a good
    // recording.
    const auto missing = [&] {
        // Every refusal uses this one text, so the page asks for a reconnect and a rescan whatever
        // went wrong.
        return std::unexpected(fmt::format("录制目录不存在或无法访问：{}。请确认存储卡已连接并重新扫描后再提交", local_path));
    };
    if (local_path.empty()) return missing();
    // The folder stays open through the check so its identity can be compared afterwards and its
    // files re-tested relative to it; `Closer` closes it on every return.
    const int folder = ::open(local_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return missing();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{folder};
    struct stat before {};
    if (::fstat(folder, &before) != 0) return missing();
    // Files already gone before the check are the recording's own loss: their failure stands.
    std::vector<const std::string*> present;
    present.reserve(bound_files.size());
    for (const auto& [relative, size] : bound_files) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW tests the link itself, so a dangling link still counts as present.
        if (::fstatat(folder, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) present.push_back(&relative);
    }

    // The injected checker replaces the real check only when it is set.
    qc::SessionCheck result = check ? check(local_path) : qc::check_session(local_path);
    if (!same_readable_folder(local_path, before)) return missing();
    // A PASS is returned without re-testing files; missing files are only looked for to explain a
    // failure.
    if (qc::qc_baseline(result) == "PASS") return result;
    for (const std::string* relative : present) {
        struct stat st {};
        if (::fstatat(folder, relative->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        // Any other error, such as a permission change, is not read as a pulled card, and the
        // failure stands.
        if (errno == ENOENT || errno == ENODEV || errno == EIO) return missing();
    }
    return result;
}

void emit_submit_progress(EventSink& events, const SubmitProgress& progress) {
    // Both a false return and an exception are logged and swallowed, so a progress event never
    // stops a submit.
    try {
        if (!events.emit(kSubmitProgressEvent, progress.to_json()))
            log::warn(kLogTarget, "failed to emit submit progress event: {}", "the page did not take the event");
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "failed to emit submit progress event: {}", e.what());
    }
}

Result<SubmitResult> submit_entry(const LedgerEntry& entry, const BindingContext& current, SubmitServices& s) {
    Run run{.entry = entry};
    // Under another organisation or bucket, a verdict would be reported to the wrong platform
    // record and files signed with another configuration's credentials.
    if (auto text = context_refusal(entry, current)) return run.stop(SubmitStage::Registering, std::move(*text));
    // Each stage goes on only while the entry's organisation is still the active one; what it
    // sends names that organisation itself.
    auto switched = [&](SubmitStage stage) -> std::optional<SubmitResult> {
        // Compares the entry's organisation with the one active now; it runs again before
        // reporting and uploading, since the active one can change while earlier stages run.
        if (auto text = tenant_switch_refusal(run.entry, s.auth.active_tenant_id()))
            return run.stop(stage, std::move(*text));
        return std::nullopt;
    };
    if (auto stop = switched(SubmitStage::QualityCheck)) return *stop;
    // One worker per entry: two submits (or a submit and a registration) would both register and
    // both queue uploads.
    auto claim = claim_ledger_entry(s.ledger, entry.id);
    if (!claim) return run.stop(SubmitStage::QualityCheck, std::string(kInFlightText));
    auto emit = [&](SubmitStage stage) {
        if (s.emit) s.emit(SubmitProgress{run.entry.id, run.entry.recording_name, stage});
    };

    // ---- qualityCheck
    emit(SubmitStage::QualityCheck);
    auto checked = s.check(entry.local_path, entry.files);
    // Only a broken check task becomes an error of the whole call; a missing folder becomes a stop
    // with its text.
    if (!checked) return fail(AppError::other(fmt::format("质检任务异常终止：{}", checked.error().display())));
    if (!*checked) return run.stop(SubmitStage::QualityCheck, checked->error());
    const qc::SessionCheck check = std::move(**checked);
    const std::string verdict(qc::qc_baseline(check));
    // The check result must be in the ledger before anything is sent; if that save fails, the run
    // stops before registering or reporting.
    if (auto st = update_ledger_entry(s.ledger, entry.id, [&](LedgerEntry& e) { e.qc_check = check; }); !st)
        return run.stop(SubmitStage::QualityCheck, fmt::format("质检结果无法写入台账：{}", st.error().display()));
    (void)qc::record_qc_checks(s.qc_history, {qc::QcRecord{.id = uuid_v4(), .source = entry.local_path, .check = check}});
    // Re-read so that registration works from the entry as stored, including the check just saved.
    auto fresh = find_ledger_entry(s.ledger, entry.id);
    if (!fresh) return run.stop(SubmitStage::QualityCheck, std::string(kEntryRemovedText));
    run.entry = std::move(*fresh);
    run.baseline0 = verdict;

    // ---- registering
    if (!is_registration_consistent(run.entry) && run.entry.registration != RegistrationState::Registered) {
        emit(SubmitStage::Registering);
        // The claimed variant is used because this run already holds the entry's claim.
        auto outcome = register_claimed_entry(run.entry, current, s.ledger, s.http, s.config, s.auth);
        if (!outcome) return run.stop(SubmitStage::Registering, outcome.error().display());
        run.outcome = *outcome;
        if (!outcome->registered()) return run.stop(SubmitStage::Registering, registration_stop_message(*outcome));
    }
    // Re-read even when registration was skipped, since the consistency test needs the stored
    // server path.
    fresh = find_ledger_entry(s.ledger, entry.id);
    if (!fresh) return run.stop(SubmitStage::Registering, std::string(kEntryRemovedText), false);
    run.entry = std::move(*fresh);
    if (!is_registration_consistent(run.entry))
        return run.stop(SubmitStage::Registering, run.entry.registration_error.value_or(std::string(kNoServerPathText)));

    // ---- reporting
    if (auto stop = switched(SubmitStage::Reporting)) return *stop;
    emit(SubmitStage::Reporting);
    const auto report = qc::build_local_evaluate(run.entry.session_path, run.entry.context.tenant_id, check, {});
    // Pending is stored before the send, so an interrupted send leaves a report marked as started.
    update_quietly(s.ledger, entry.id, [](LedgerEntry& e) { e.qc_report = ReportState::Pending; });
    if (auto sent = qc::send_local_evaluate(s.http, s.config.base_url, &s.auth, report); !sent) {
        update_quietly(s.ledger, entry.id, [](LedgerEntry& e) { e.qc_report = ReportState::Failed; });
        return run.stop(SubmitStage::Reporting, sent.error().display());
    }
    update_quietly(s.ledger, entry.id, [](LedgerEntry& e) { e.qc_report = ReportState::Succeeded; });

    // ---- uploading
    // The entry follows one upload task at a time; a second one would race the first for the
    // same objects and the listing could only ever follow the newer.
    if (run.entry.upload_record_id && s.manager.has_live_task(*run.entry.upload_record_id))
        return run.stop(SubmitStage::Uploading, std::string(kUploadLiveText));
    // The old task id goes with a state that has no upload: the listing would otherwise bring
    // back that task's result.
    if (!check.has_uploadable) {
        update_quietly(s.ledger, entry.id, [](LedgerEntry& e) {
            e.upload = EntryUploadState::QualityRejected;
            e.upload_record_id.reset();
        });
        return run.done(true);
    }
    auto files = collect_upload_files(run.entry, check);
    // Every file was junk or in a failed part: nothing is queued and the entry is left as not
    // uploaded.
    if (files.empty()) {
        update_quietly(s.ledger, entry.id, [](LedgerEntry& e) {
            e.upload = EntryUploadState::NotUploaded;
            e.upload_record_id.reset();
        });
        return run.done(true);
    }
    if (auto stop = switched(SubmitStage::Uploading)) return *stop;
    emit(SubmitStage::Uploading);
    // Files already in the bucket are skipped, local files are kept, and the session path is the
    // lock prefix.
    upload::UploadRequest request{.files = std::move(files),
                                  .base_path = run.entry.local_path,
                                  .prefix = "",
                                  .lock_prefix = run.entry.session_path,
                                  .bucket = run.entry.context.bucket,
                                  .skip_existing = true,
                                  .delete_after_upload = false,
                                  .tenant_id = run.entry.context.tenant_id};
    auto task_id = upload::queue_upload_task(s.manager, std::move(request));
    if (!task_id) return run.stop(SubmitStage::Uploading, task_id.error().display());
    // The task id is stored so later views follow this task; the result of this save is ignored
    // because the task is already queued.
    update_quietly(s.ledger, entry.id, [&](LedgerEntry& e) {
        e.upload = EntryUploadState::Uploading;
        e.upload_record_id = *task_id;
    });
    return run.done(false, *task_id);
}

std::vector<SubmitResult> submit_recordings(const std::vector<std::string>& entry_ids, const BindingContext& current,
                                            SubmitServices& s) {
    std::vector<SubmitResult> items;
    items.reserve(entry_ids.size());
    // An id given again answers as it did the first time: checking, reporting and queuing the same
    // recording twice in one call would only repeat the work (and its reports).
    std::map<std::string_view, std::size_t> answered;
    for (const auto& id : entry_ids) {
        if (auto it = answered.find(id); it != answered.end()) {
            items.push_back(items[it->second]);
            continue;
        }
        answered.emplace(id, items.size());
        auto entry = find_ledger_entry(s.ledger, id);
        if (!entry) {
            // An unknown id also stands as the name, since no recording name can be read for it.
            items.push_back(SubmitResult{.entry_id = id,
                                         .recording_name = id,
                                         .stage = SubmitStage::QualityCheck,
                                         .error = std::string(kEntryMissingText)});
            continue;
        }
        auto result = submit_entry(*entry, current, s);
        if (!result) {
            // A broken check task is reported at the check stage with its error text.
            items.push_back(SubmitResult{.entry_id = entry->id,
                                         .recording_name = entry->recording_name,
                                         .stage = SubmitStage::QualityCheck,
                                         .error = result.error().display()});
            continue;
        }
        items.push_back(std::move(*result));
    }
    return items;
}

}  // namespace tavik::ingestion
