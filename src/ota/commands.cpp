#include "ota/commands.hpp"

#include "ota/client.hpp"
#include "ota/install.hpp"

namespace tavik::ota {

app::Reply ota_check_for_update_command(app::Call& call) {
    TAVIK_STATE(client, call.state<OtaClient>("client"));
    auto reply = check_for_update(*client);
    if (!reply) return app::Reply(reply.error());
    return app::Reply(update_check_result(*reply));
}

app::Reply ota_download_and_install_command(app::Call& call) {
    TAVIK_ARG(release_id, call.arg<std::string>("releaseId"));
    TAVIK_ARG(download_url, call.arg<std::string>("downloadUrl"));
    TAVIK_ARG(checksum, call.opt_arg<std::string>("checksum"));
    TAVIK_ARG(target_version, call.arg<std::string>("targetVersion"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    TAVIK_STATE(installer, call.state<UpdateInstaller>("installer"));
    InstallRequest request{.release_id = std::move(release_id),
                           .download_url = std::move(download_url),
                           .checksum = std::move(checksum),
                           .target_version = std::move(target_version)};
    if (auto done = installer->install(*http, call.shell(), request); !done) return app::Reply(done.error());
    return app::Reply(nullptr);
}

}  // namespace tavik::ota
