#pragma once
// The update client (state `client`): a copy of the backend base URL and of the shared HTTP
// client, read-only after set-up. It asks the backend for a newer release and reports how an
// install ended; neither request carries a token.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::ota {

struct OtaClient {
    std::string base_url;
    api::HttpClient http;
};

// The identity the tool announces in the check and the install report (the backend's contract).
inline constexpr std::string_view kDeviceSerial = "*";
inline constexpr std::string_view kSoftwareType = "windows_upload_tool";
inline constexpr std::string_view kSoftwareName = "Tavik Upload Tool";

// "v" + the program's version: "v1.1.0".
std::string app_version_tag();

// The data of the check's reply.
struct CheckResponse {
    std::optional<std::string> current_version;
    std::optional<std::string> latest_version;
    bool need_upgrade = false;
    std::string message;
    std::optional<std::string> release_id;
    std::optional<std::string> download_url;
    std::optional<std::string> checksum;
    bool force_upgrade = false;
    std::optional<std::string> release_notes;

    static json::Expected<CheckResponse> from_json(const json::Value& v);
};

// The page's `UpdateCheckResult`: the reply's values under camelCase keys, absent ones as null.
nlohmann::ordered_json update_check_result(const CheckResponse& r);

// POST "{base}/api/v1/ota/device/check" with the identity and the running version.
Result<CheckResponse> check_for_update(const OtaClient& client);

enum class InstallStatus { Success, Failed };

struct InstallReport {
    std::string release_id;
    std::string target_version;
    InstallStatus status = InstallStatus::Failed;

    // The request body, keys in the backend's order.
    nlohmann::ordered_json to_json() const;
};

// POST "{base}/api/v1/ota/device/report_result"; accepted when the reply is an envelope of code 0
// (its data, if any, is not used).
Status report_install_result(const OtaClient& client, const InstallReport& report);

}  // namespace tavik::ota
