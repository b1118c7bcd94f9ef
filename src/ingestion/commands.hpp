#pragma once
// The ingestion commands of the page: scan, preview, bind, unbind, unlock, register, list
// and submit.

#include "app/command.hpp"

namespace tavik::ingestion {

app::Reply scan_recordings_command(app::Call& call);
app::Reply preview_binding_command(app::Call& call);
app::Reply bind_recordings_command(app::Call& call);
app::Reply unbind_recording_command(app::Call& call);
app::Reply unlock_recording_command(app::Call& call);
app::Reply register_recordings_command(app::Call& call);
app::Reply list_ingestion_entries_command(app::Call& call);
app::Reply submit_recordings_command(app::Call& call);

}  // namespace tavik::ingestion
