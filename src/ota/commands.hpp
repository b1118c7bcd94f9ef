#pragma once
// The self-update commands of the page.

#include "command/command.hpp"

namespace tavik::ota {

// No arguments; state `client`. The backend's offer as `UpdateCheckResult`.
command::Reply ota_check_for_update_command(command::Call& call);
// {releaseId, downloadUrl, checksum, targetVersion}; state `http`. Null, after the program was
// asked to exit.
command::Reply ota_download_and_install_command(command::Call& call);

}  // namespace tavik::ota
