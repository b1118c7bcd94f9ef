/*
 * Each command takes the manager from the call's state, hands the work to its history store or to
 * the verify, report-retry and clean-up routines, and turns the result, or the error from those
 * routines, into the reply.
 */
#include "upload/history_commands.hpp"

#include "upload/cleanup.hpp"
#include "upload/manager.hpp"
#include "upload/report.hpp"
#include "upload/verify.hpp"

namespace tavik::upload {

command::Reply list_upload_history_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto list = nlohmann::ordered_json::array();
    // The records come back by value, so the reply serialises that snapshot; records added
    // meanwhile are not in it.
    for (const auto& record : manager->history_store()->list_upload_records()) list.push_back(record.to_json());
    return command::Reply(std::move(list));
}

command::Reply clear_upload_history_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    manager->history_store()->clear_upload_records();
    // The clear happens first and is not undone when the save fails, so the reply can carry the
    // save error while the history in memory is already empty.
    return command::Reply(manager->history_store()->save_upload_history());
}

command::Reply verify_upload_record_command(command::Call& call) {
    TAVIK_ARG(record_id, call.arg<std::string>("recordId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto report = verify_upload_record(*manager, record_id);
    if (!report) return command::Reply(report.error());
    return command::Reply(report->to_json());
}

command::Reply retry_upload_report_command(command::Call& call) {
    TAVIK_ARG(record_id, call.arg<std::string>("recordId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto sessions = retry_upload_report(*manager, record_id);
    if (!sessions) return command::Reply(sessions.error());
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : *sessions) list.push_back(s.to_json());
    return command::Reply(std::move(list));
}

command::Reply cleanup_upload_record_command(command::Call& call) {
    TAVIK_ARG(record_id, call.arg<std::string>("recordId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    // The record is looked up in the history store alone, not among the manager's tasks.
    auto record = manager->history_store()->find_upload_record(record_id);
    if (!record) return command::Reply(record.error());
    return command::Reply(cleanup_uploaded_files(*record).to_json());
}

}  // namespace tavik::upload
