#pragma once
// The ingestion commands of the page: scan, preview, bind, unbind, unlock, register, list
// and submit.

#include "command/command.hpp"

namespace tavik::ingestion {

command::Reply scan_recordings_command(command::Call& call);
command::Reply preview_binding_command(command::Call& call);
command::Reply bind_recordings_command(command::Call& call);
command::Reply unbind_recording_command(command::Call& call);
command::Reply unlock_recording_command(command::Call& call);
command::Reply register_recordings_command(command::Call& call);
command::Reply list_ingestion_entries_command(command::Call& call);
command::Reply submit_recordings_command(command::Call& call);

}  // namespace tavik::ingestion
