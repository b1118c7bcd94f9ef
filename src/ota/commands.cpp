/*
 * Exposes the update check and the download-and-install flow as page commands. Each command reads
 * its arguments and shared state from the call and delegates to the OTA client or the installer.
 * An error becomes an error Reply; a success becomes the converted check result or null.
 */
#include "ota/commands.hpp"

#include "ota/client.hpp"
#include "ota/install.hpp"

namespace tavik::ota {

command::Reply ota_check_for_update_command(command::Call& call) {
    TAVIK_STATE(client, call.state<OtaClient>("client"));
    auto reply = check_for_update(*client);
    if (!reply) return command::Reply(reply.error());
    return command::Reply(update_check_result(*reply));
}

command::Reply ota_download_and_install_command(command::Call& call) {
    TAVIK_ARG(release_id, call.arg<std::string>("releaseId"));
    TAVIK_ARG(download_url, call.arg<std::string>("downloadUrl"));
    // This is the only optional argument; install still refuses a missing checksum before it
    // downloads anything.
    TAVIK_ARG(checksum, call.opt_arg<std::string>("checksum"));
    TAVIK_ARG(target_version, call.arg<std::string>("targetVersion"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    TAVIK_STATE(installer, call.state<UpdateInstaller>("installer"));
    InstallRequest request{.release_id = std::move(release_id),
                           .download_url = std::move(download_url),
                           .checksum = std::move(checksum),
                           .target_version = std::move(target_version)};
    command::Shell& shell = call.shell();
    // The exit callback captures the shell by reference. This holds only because install calls the
    // callback before it returns. data_dir is taken from the shell at call time.
    const InstallHost host{.events = shell, .data_dir = shell.data_dir(), .exit = [&shell](int code) { shell.exit(code); }};
    if (auto done = installer->install(*http, host, request); !done) return command::Reply(done.error());
    // When this line is reached, the shell has already been asked to exit with code 0.
    return command::Reply(nullptr);
}

}  // namespace tavik::ota
