/*
 * Supplies the one table that maps each command name the page can send to the function that serves
 * it, grouped by subsystem, plus a failing body for names that have no implementation. The
 * dispatcher walks this table on every call, so a command is reachable only if it is listed here.
 * A body listed here still needs its shared states registered by setup before it can succeed.
 */
#include "app/commands.hpp"

#include "app/dispatcher.hpp"
#include "auth/commands.hpp"
#include "ingestion/commands.hpp"
#include "ota/commands.hpp"
#include "qc/commands.hpp"
#include "storage/commands.hpp"
#include "tasks/commands.hpp"
#include "upload/commands.hpp"
#include "upload/history_commands.hpp"

namespace tavik::app {

// The reply is always an error whose text carries the requested name. A call to a command named
// "x" fails with "not implemented: x" rather than returning empty data.
command::Reply not_implemented(command::Call& call) { return AppError::other("not implemented: " + call.command()); }

// The array is a function-local static, built once on the first call with thread-safe
// initialisation, so concurrent dispatches share one copy. find_command matches names byte for
// byte and stops at the first hit, so a duplicated name would leave the later entry unreachable.
// Renaming an entry breaks every page call that uses the old name.
std::span<const CommandEntry> command_table() {
    // Each subsystem's bodies replace `not_implemented` as they are built.
    static const CommandEntry table[] = {
        {"login", auth::login_command},
        {"restore_session", auth::restore_session_command},
        {"logout", auth::logout_command},
        {"current_session", auth::current_session_command},
        {"list_tenants", auth::list_tenants_command},
        {"set_active_tenant", auth::set_active_tenant_command},
        {"run_quality_check", qc::run_quality_check_command},
        {"list_quality_checks", qc::list_quality_checks_command},
        {"clear_quality_checks", qc::clear_quality_checks_command},
        {"export_quality_report", qc::export_quality_report_command},
        {"import_quality_report", qc::import_quality_report_command},
        {"start_upload", upload::start_upload_command},
        {"cancel_upload", upload::cancel_upload_command},
        {"pause_upload", upload::pause_upload_command},
        {"resume_upload", upload::resume_upload_command},
        {"get_upload_task", upload::get_upload_task_command},
        {"list_upload_tasks", upload::list_upload_tasks_command},
        {"clear_finished_tasks", upload::clear_finished_tasks_command},
        {"get_upload_config", upload::get_upload_config_command},
        {"set_upload_config", upload::set_upload_config_command},
        {"list_storage_configs", upload::list_storage_configs_command},
        {"set_storage_config", upload::set_storage_config_command},
        {"active_storage_config", upload::active_storage_config_command},
        {"list_upload_history", upload::list_upload_history_command},
        {"clear_upload_history", upload::clear_upload_history_command},
        {"verify_upload_record", upload::verify_upload_record_command},
        {"retry_upload_report", upload::retry_upload_report_command},
        {"cleanup_upload_record", upload::cleanup_upload_record_command},
        {"export_runtime_logs", upload::export_runtime_logs_command},
        {"list_today_schedules", tasks::list_today_schedules_command},
        {"list_history_schedules", tasks::list_history_schedules_command},
        {"accept_schedule", tasks::accept_schedule_command},
        {"list_my_personal_tasks", tasks::list_my_personal_tasks_command},
        {"list_scene_options", tasks::list_scene_options_command},
        {"list_personal_create_options", tasks::list_personal_create_options_command},
        {"new_out_task_id", tasks::new_out_task_id_command},
        {"preview_task_prefix", tasks::preview_task_prefix_command},
        {"translate_task_name", tasks::translate_task_name_command},
        {"create_personal_task", tasks::create_personal_task_command},
        {"delete_personal_task", tasks::delete_personal_task_command},
        {"close_task", tasks::close_task_command},
        {"list_storage_devices", storage::list_storage_devices_command},
        {"get_storage_device", storage::get_storage_device_command},
        {"scan_directory", storage::scan_directory_command},
        {"scan_recordings", ingestion::scan_recordings_command},
        {"preview_binding", ingestion::preview_binding_command},
        {"bind_recordings", ingestion::bind_recordings_command},
        {"unbind_recording", ingestion::unbind_recording_command},
        {"unlock_recording", ingestion::unlock_recording_command},
        {"register_recordings", ingestion::register_recordings_command},
        {"list_ingestion_entries", ingestion::list_ingestion_entries_command},
        {"submit_recordings", ingestion::submit_recordings_command},
        {"ota_check_for_update", ota::ota_check_for_update_command},
        {"ota_download_and_install", ota::ota_download_and_install_command},
    };
    // The span views the static array, so it stays valid for the whole run and callers may keep it
    // without copying.
    return table;
}

}  // namespace tavik::app
