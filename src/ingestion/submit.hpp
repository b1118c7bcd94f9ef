#pragma once
// The submit pipeline: each bound recording goes through the quality check, its registration
// (unless registered already), the verdict report and the hand-over of its passing files to the
// upload side, and stops at the first stage that does not succeed. Each stage's change is saved
// in the ledger before the next starts; no lock is held from one stage to the next.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "ingestion/ledger.hpp"
#include "ingestion/register.hpp"
#include "qc/history.hpp"
#include "qc/results.hpp"
#include "upload/queue.hpp"

namespace tavik::upload {
class UploadManager;
}

namespace tavik::ingestion {

inline constexpr std::string_view kSubmitProgressEvent = "ingestion://submit-progress";

enum class SubmitStage : std::uint8_t { QualityCheck, Registering, Reporting, Uploading, Done };
inline constexpr json::VariantName<SubmitStage> kSubmitStageNames[] = {
    {"qualityCheck", SubmitStage::QualityCheck}, {"registering", SubmitStage::Registering},
    {"reporting", SubmitStage::Reporting},       {"uploading", SubmitStage::Uploading},
    {"done", SubmitStage::Done},
};
constexpr std::span<const json::VariantName<SubmitStage>> json_variants(SubmitStage) { return kSubmitStageNames; }

struct SubmitProgress {
    std::string entry_id{};
    std::string recording_name{};
    SubmitStage stage = SubmitStage::QualityCheck;

    // {"entryId","recordingName","stage"}.
    nlohmann::ordered_json to_json() const;
};

struct SubmitResult {
    std::string entry_id{};
    std::string recording_name{};
    SubmitStage stage = SubmitStage::QualityCheck;
    bool ok = false;
    std::optional<std::string> error{};
    std::optional<std::string> baseline0{};
    std::optional<RegistrationOutcome> registration_outcome{};
    bool nothing_to_upload = false;
    std::optional<std::string> upload_task_id{};

    // Keys in declared order; absent optionals left out.
    nlohmann::ordered_json to_json() const;
};

// Registered, with a server path that is the same path as the previewed one.
bool is_registration_consistent(const LedgerEntry& entry);

// The text a recording stops with after an outcome other than "registered".
std::optional<std::string> registration_stop_message(const RegistrationOutcome& outcome);

// The entry's files to upload: none without an uploadable part; junk names left out; files in a
// part folder only when that part passed; everything else kept. Paths are the recording folder
// joined with the relative path; keys are the relative paths.
std::vector<upload::UploadFileInput> collect_upload_files(const LedgerEntry& entry, const qc::SessionCheck& check);

// Runs the check of one recording folder (with the files its binding listed) in the blocking
// pool. Outer error: the blocking task broke down. Inner error: the folder is not there, or went
// away during the check (the text to stop with); no verdict stands.
using RunSessionCheck = std::function<Result<std::expected<qc::SessionCheck, std::string>>(
    const std::string& local_path, const FileMap& bound_files)>;

// The check itself; tests put a card pull in the middle of it.
using SessionChecker = std::function<qc::SessionCheck(const std::filesystem::path& folder)>;

// Checks the folder, blocking. Refused with the missing-folder text when the folder is not there
// before the check, is no longer the same readable folder after it, or, after a check that
// failed, a file of `bound_files` that was there before the check has gone (ENOENT, ENODEV,
// EIO): the card was pulled, and the failure is not the recording's.
std::expected<qc::SessionCheck, std::string> check_recording_folder(const std::string& local_path,
                                                                    const FileMap& bound_files,
                                                                    const SessionChecker& check = {});

struct SubmitServices {
    IngestionLedger& ledger;
    const api::HttpClient& http;
    const api::ApiConfig& config;
    const auth::AuthStore& auth;
    upload::UploadManager& manager;
    qc::QcHistoryStore& qc_history;
    RunSessionCheck check;
    // Sends the progress event; never fails towards the pipeline.
    std::function<void(const SubmitProgress&)> emit;
};

// Sends the event to the page; a failure is logged.
void emit_submit_progress(EventSink& events, const SubmitProgress& progress);

// One recording (a copy from `find_ledger_entry`) under the context the command was built with.
// An error only when the blocking check task broke down.
Result<SubmitResult> submit_entry(const LedgerEntry& entry, const BindingContext& current, SubmitServices& s);

// One result per id, in order; an unknown id gives an item, a broken check task too.
std::vector<SubmitResult> submit_recordings(const std::vector<std::string>& entry_ids, const BindingContext& current,
                                            SubmitServices& s);

}  // namespace tavik::ingestion
