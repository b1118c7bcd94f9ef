#pragma once
// The client of the task endpoints and the records the backend answers them with.
//
// A task call: the organisation first where the call is scoped to one (signed out or none chosen:
// `Other` "未选择组织，无法查询任务", nothing sent), then the URL with every id as one escaped path
// segment, the query pairs in order, the bearer token (none usable: `CredentialsExpired`, nothing
// sent), and the reply through the backend pipeline.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "tasks/business_task.hpp"

namespace tavik::tasks {

// The one supported device model: its label (sent as device_types) and its code.
inline constexpr std::string_view kDeviceModelLabel = "Tavik Kestrix";
inline constexpr std::string_view kDeviceModelCode = "KXM4B00";

inline constexpr std::string_view kNoTenantText = "未选择组织，无法查询任务";

// ---- transfer records ----------------------------------------------------------------------------
// Keys not listed are ignored; a repeated key, a missing required key or a wrong type fails the
// whole reply. A reply's data record (options, page, task) must be an object.

struct CreateOptionModelDto {
    std::string code{};
    std::string name{};
    static json::Expected<CreateOptionModelDto> from_json(const json::Value& v);
    bool operator==(const CreateOptionModelDto&) const = default;
};

struct CreateOptionProjectDto {
    std::string id{};
    std::string name{};
    std::optional<std::string> demander{};
    std::vector<CreateOptionModelDto> models{};
    static json::Expected<CreateOptionProjectDto> from_json(const json::Value& v);
    bool operator==(const CreateOptionProjectDto&) const = default;
};

struct CreateOptionsDto {
    std::optional<std::string> account_type{};
    std::vector<CreateOptionProjectDto> projects{};
    static json::Expected<CreateOptionsDto> from_json(const json::Value& v);
    bool operator==(const CreateOptionsDto&) const = default;
};

// One scene type; goes back to the page as received.
struct SceneOption {
    std::string label{};
    std::string value{};
    std::string name{};
    static json::Expected<SceneOption> from_json(const json::Value& v);
    nlohmann::ordered_json to_json() const;  // {"label","value","name"}
    bool operator==(const SceneOption&) const = default;
};

struct PersonalTaskDto {
    std::string id{};
    std::string name{};
    std::optional<std::string> en_name{};
    std::optional<std::string> status{};
    std::optional<std::string> remark{};
    std::optional<UtcTime> created_at{};
    std::optional<std::string> out_task_id{};
    std::optional<std::string> assignee_email{};
    std::optional<std::int64_t> data_count{};
    std::optional<std::int64_t> current_data_count{};
    std::optional<std::vector<std::string>> collection_devices{};
    std::optional<std::string> scene_type{};
    std::optional<std::string> scene_name{};
    static json::Expected<PersonalTaskDto> from_json(const json::Value& v);
    bool operator==(const PersonalTaskDto&) const = default;
};

struct PersonalPageDto {
    std::vector<PersonalTaskDto> items{};
    std::int64_t total = 0;
    std::int64_t current = 1;
    std::int64_t size = 1;
    static json::Expected<PersonalPageDto> from_json(const json::Value& v);
};

// created_at of a personal task: missing, null or blank is absent; an RFC 3339 text with its
// offset; else "YYYY-MM-DDThh:mm:ss[.f]" or "YYYY-MM-DD hh:mm:ss[.f]" read as UTC; anything else
// fails with "unrecognised datetime format: {}" (the trimmed text). An RFC 3339 text outside the
// UTC years 0000–9999 is absent too: the task stays listed (binding it then names the missing
// time) and the rest of its page stays usable.
json::Expected<std::optional<UtcTime>> read_task_created_at(const json::Value& v);

// Every member moves across unchanged; source personal.
BusinessTask business_task_from_personal(PersonalTaskDto dto);
std::vector<BusinessTask> business_tasks_from_personal(std::vector<PersonalTaskDto> dtos);

// ---- the client ----------------------------------------------------------------------------------

class TaskApi {
public:
    TaskApi(std::string base_url, api::HttpClient http, std::shared_ptr<const auth::AuthStore> auth);

    // The active organisation id as held (an empty text included); `Other` kNoTenantText when
    // signed out or none is chosen.
    Result<std::string> require_active_tenant_id() const;

    // Adds the bearer token and sends once; `CredentialsExpired` (nothing sent) without a usable
    // token, `Network` when the send fails. Any status is a response.
    Result<api::HttpResponse> send_authorized(const api::ApiCall& call) const;

    // send_authorized + the pipeline's reply decoding into T.
    template <class T>
    Result<T> call(const api::ApiCall& call) const {
        auto response = send_authorized(call);
        if (!response) return fail(std::move(response.error()));
        return api::parse_api_response<T>(*response);
    }

    // For calls whose reply data is not used: any data, null or none is success; only the
    // envelope's code (and the transport) can fail it.
    Status call_ignoring_data(const api::ApiCall& call) const;

    const auth::AuthStore& auth() const { return *auth_; }

private:
    std::string base_url_;
    api::HttpClient http_;
    std::shared_ptr<const auth::AuthStore> auth_;
};

// "{prefix}{id}" with the id as one escaped path segment; empty, "." and ".." are refused.
Result<std::string> id_path(std::string_view prefix, std::string_view id);

}  // namespace tavik::tasks
