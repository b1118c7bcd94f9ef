#pragma once
// The self-update commands of the page.

#include "app/command.hpp"

namespace tavik::ota {

// No arguments; state `client`. The backend's offer as `UpdateCheckResult`.
app::Reply ota_check_for_update_command(app::Call& call);
// {releaseId, downloadUrl, checksum, targetVersion}; state `http`. Null, after the program was
// asked to exit.
app::Reply ota_download_and_install_command(app::Call& call);

}  // namespace tavik::ota
