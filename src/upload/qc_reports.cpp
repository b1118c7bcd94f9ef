/*
 * Reports failing quality-check sessions to the platform. Each session whose baseline is not
 * "PASS" and whose path lies below all_raw_data becomes a local-evaluate request, sent through the
 * manager's backend client and base URL, and the result is only logged.
 */
#include "upload/qc_reports.hpp"

#include "core/log.hpp"
#include "qc/platform.hpp"
#include "upload/manager.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::manager");

}  // namespace

void report_failed_qc_results(const UploadManager& manager, std::span<const qc::SessionCheck> sessions) {
    const auth::AuthStore* auth = manager.auth().get();
    // With no auth store, every request is built and sent without an organisation.
    const std::optional<std::string> tenant_id = auth != nullptr ? auth->active_tenant_id() : std::nullopt;

    for (const qc::SessionCheck& session : sessions) {
        if (qc::qc_baseline(session) == "PASS") continue;
        auto platform_path = qc::path_below_all_raw_data(session.path);
        // Sessions with no platform path below all_raw_data are logged at info level rather than
        // warned about.
        if (!platform_path) {
            log::info(kLogTarget, "not reporting failed quality check outside all_raw_data: {}", session.path);
            continue;
        }
        auto request = qc::build_local_evaluate(*platform_path, tenant_id, session, {});
        auto sent = qc::send_local_evaluate(manager.backend_client(), manager.base_url(), auth, request);
        if (sent) log::info(kLogTarget, "reported failed qc result for {}: FAIL", *platform_path);
        else log::warn(kLogTarget, "failed to report failed qc result for {}: {}", *platform_path, sent.error().display());
    }
}

}  // namespace tavik::upload
