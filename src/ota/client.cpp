/*
 * Implements the two update requests the tool sends to the backend. check_for_update posts the
 * device identity and the running version tag, then parses the reply through
 * CheckResponse::from_json. update_check_result reshapes that reply for the page.
 * report_install_result posts InstallReport::to_json and reports only whether the call failed.
 * Neither request asks for a bearer token.
 */
#include "ota/client.hpp"

#include "api/pipeline.hpp"

namespace tavik::ota {

// TAVIK_VERSION is concatenated as it stands, so a build whose version is 1.1.0 yields "v1.1.0".
// The same tag goes out as current_version in the check and as installed_version in the report.
std::string app_version_tag() { return std::string("v") + TAVIK_VERSION; }

json::Expected<CheckResponse> CheckResponse::from_json(const json::Value& v) {
    json::ObjectReader r(v, "CheckResponse");
    // Only need_upgrade and message are required. A missing force_upgrade becomes false, and every
    // other missing field stays nullopt.
    CheckResponse c{
        .current_version = r.opt<std::string>("current_version"),
        .latest_version = r.opt<std::string>("latest_version"),
        .need_upgrade = r.req<bool>("need_upgrade"),
        .message = r.req<std::string>("message"),
        .release_id = r.opt<std::string>("release_id"),
        .download_url = r.opt<std::string>("download_url"),
        .checksum = r.opt<std::string>("checksum"),
        .force_upgrade = r.opt_or<bool>("force_upgrade", false),
        .release_notes = r.opt<std::string>("release_notes"),
    };
    return r.finish(std::move(c));
}

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Every key is always present: a missing optional becomes JSON null, never an absent key.
// ordered_json keeps the keys in this insertion order.
nlohmann::ordered_json update_check_result(const CheckResponse& r) {
    nlohmann::ordered_json j;
    j["needUpgrade"] = r.need_upgrade;
    j["currentVersion"] = text_or_null(r.current_version);
    j["latestVersion"] = text_or_null(r.latest_version);
    j["message"] = r.message;
    j["releaseId"] = text_or_null(r.release_id);
    j["downloadUrl"] = text_or_null(r.download_url);
    j["checksum"] = text_or_null(r.checksum);
    j["releaseNotes"] = text_or_null(r.release_notes);
    j["forceUpgrade"] = r.force_upgrade;
    return j;
}

Result<CheckResponse> check_for_update(const OtaClient& client) {
    nlohmann::ordered_json body;
    body["device_sn"] = kDeviceSerial;
    body["software_type"] = kSoftwareType;
    body["software_name"] = kSoftwareName;
    body["current_version"] = app_version_tag();
    // With bearer false, the request carries no token. The path is joined to client.base_url by
    // call_api.
    api::ApiCall call{.method = api::Method::Post, .path = "/ota/device/check", .bearer = false, .json = std::move(body)};
    return api::call_api<CheckResponse>(client.http, client.base_url, nullptr, call);
}

nlohmann::ordered_json InstallReport::to_json() const {
    // Any status other than Success is reported as FAILED, with the generic failure message.
    const bool ok = status == InstallStatus::Success;
    nlohmann::ordered_json j;
    j["device_sn"] = kDeviceSerial;
    j["release_id"] = release_id;
    j["software_type"] = kSoftwareType;
    j["software_name"] = kSoftwareName;
    j["target_version"] = target_version;
    j["status"] = ok ? "SUCCESS" : "FAILED";
    // This is always the running program's tag, even for a failed install. When the new version
    // did not take effect, it therefore differs from target_version.
    j["installed_version"] = app_version_tag();
    j["message"] = ok ? "Silent install completed" : "Install did not take effect or was cancelled";
    return j;
}

Status report_install_result(const OtaClient& client, const InstallReport& report) {
    api::ApiCall call{
        .method = api::Method::Post, .path = "/ota/device/report_result", .bearer = false, .json = report.to_json()};
    auto reply = api::call_api<json::Value>(client.http, client.base_url, nullptr, call);
    // The reply's data is discarded; only a failed call is passed on.
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

}  // namespace tavik::ota
