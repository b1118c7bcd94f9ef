#include "app/setup.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/credential_store.hpp"
#include "auth/store.hpp"
#include "ingestion/ledger.hpp"
#include "ota/client.hpp"
#include "ota/install.hpp"
#include "ota/state.hpp"
#include "platform/app_dirs.hpp"
#include "platform/fatal.hpp"
#include "platform/installer_launcher.hpp"
#include "qc/history.hpp"
#include "upload/history.hpp"
#include "upload/manager.hpp"
#include "upload/qc_reports.hpp"
#include "upload/tos_client.hpp"

namespace tavik::app {

namespace {

// The platform's backend; the one built into the program.
constexpr std::string_view kBaseUrl = "https://collect-api.tavik.com";

std::string backend_base_url([[maybe_unused]] const Options& options) {
#ifdef TAVIK_TEST_BUILD
    if (options.base_url) {
        std::string url = *options.base_url;
        while (url.ends_with('/')) url.pop_back();
        return url;
    }
#endif
    return std::string(kBaseUrl);
}

api::HttpClientSettings http_settings([[maybe_unused]] const Options& options) {
    api::HttpClientSettings s;
#ifdef TAVIK_TEST_BUILD
    s.extra_ca_file = options.ca_file;
    s.connect_to = options.connect_to;
#endif
    return s;
}

std::shared_ptr<auth::CredentialStore> credential_store([[maybe_unused]] const Options& options) {
#ifdef TAVIK_TEST_BUILD
    if (options.keyring == Options::Keyring::Memory) return std::make_shared<auth::MemoryCredentialStore>();
#endif
    return auth::make_secret_service_store();
}

// The shell's data folder, or the working folder when it has none. Not created here.
std::filesystem::path data_dir(App& app) { return app.shell().data_dir().value_or(std::filesystem::path(".")); }

}  // namespace

std::string setup_failure_message(const AppError& error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error.display());
}

Status setup_app(App& app) {
    // 1-2. Backend address and the one HTTP client; without a client the program cannot work.
    auto config = std::make_shared<api::ApiConfig>(api::ApiConfig{backend_base_url(app.options())});
    auto built = api::HttpClient::build(http_settings(app.options()));
    if (!built) platform::fatal(fmt::format("failed to build http client: {}", built.error().text()));
    auto http = std::make_shared<api::HttpClient>(std::move(*built));

    // 3-4. Signed out; the object-storage client with nothing cached or selected.
    auto auth = std::make_shared<auth::AuthStore>(credential_store(app.options()));
    auto tos = std::make_shared<upload::TosClient>(config->base_url, *http, auth);

    // 5-7. The local state files, one after the other, read on the blocking pool.
    auto history_path = data_dir(app) / upload::kUploadHistoryFile;
    auto upload_history = app.runtime().spawn_blocking([history_path] { return upload::load_upload_history(history_path); }).get();
    if (!upload_history) return fail(std::move(upload_history.error()));

    auto qc_history_path = data_dir(app) / qc::kQcHistoryFileName;
    auto qc_history = app.runtime().spawn_blocking([qc_history_path] { return qc::load_qc_history(qc_history_path); }).get();
    if (!qc_history) return fail(std::move(qc_history.error()));

    // The ledger is the one file whose failure stops start-up: a guess would register twice.
    auto ledger_path = data_dir(app) / ingestion::kLedgerFileName;
    auto ledger = app.runtime().spawn_blocking([ledger_path] { return ingestion::load_ingestion_ledger(ledger_path); }).get();
    if (!ledger) return fail(std::move(ledger.error()));

    // 8-9.
    auto manager = std::make_shared<upload::UploadManager>(app.shell(), app.context().workers(), config->base_url, tos,
                                                           *http, auth, std::move(*upload_history), *qc_history);
    auto ota_client = std::make_shared<ota::OtaClient>(ota::OtaClient{config->base_url, *http});

    // 10. The shared states, in this order.
    command::StateRegistry& states = app.states();
    states.manage(config);
    states.manage(http);
    states.manage(auth);
    states.manage(manager);
    // The joins between subsystems that must not include each other: a sign-in or organisation
    // change resets the upload side; a quality-check run reports failures through it.
    states.manage<auth::SessionBound>(manager);
    states.manage<qc::FailedCheckReporter>(std::make_shared<upload::QcFailureReports>(*manager));
    states.manage(*qc_history);
    states.manage(*ledger);
    states.manage(ota_client);
    states.manage(std::make_shared<ota::UpdateInstaller>(
        platform::make_installer_launcher(app.options().installer_launcher), platform::default_cache_dir()));

    // 11. The report of an install started by an earlier run; without a data folder there is
    // no marker to look for.
    app.spawn([ota_client, dir = app.shell().data_dir()] {
        if (dir) ota::report_pending_update(*ota_client, *dir);
    });
    return {};
}

}  // namespace tavik::app
