#pragma once
// Registration: the platform's data record of one bound recording, created with POST "/data/"
// from the facts frozen in its ledger entry. The entry is marked "registering" and saved before
// the request leaves; the answer moves it to "registered", "pendingConfirmation" or "failed". A
// recording whose registration is in flight, unconfirmed or done is never sent again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/pipeline.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "ingestion/binding.hpp"
#include "ingestion/ledger.hpp"

namespace tavik::ingestion {

// The body of POST "/data/". Absent optionals are not written.
struct DataCreateRequest {
    std::string session_path{};
    std::string tenant_id{};
    std::string task_id{};
    std::optional<std::string> sub_task_id{};
    std::optional<std::string> out_task_id{};
    std::string tos_bucket{};
    std::optional<std::string> computer_sn{};
    std::optional<std::string> collect_at{};
    std::optional<std::uint64_t> duration{};
    std::vector<std::string> part_list{};  // not written when empty
    std::optional<std::string> workstation{};
    std::optional<std::string> baseline0{};
    std::vector<std::string> baseline0_bad_reasons{};  // written with baseline0
    std::optional<std::string> baseline0_version{};

    // Compact key order of the wire; "arms" always an empty array.
    nlohmann::ordered_json to_json() const;
    bool operator==(const DataCreateRequest&) const = default;
};

// The reply's data: an object of four optional members, or an array of the four in order.
struct DataCreateResponse {
    std::optional<std::string> id{};
    std::optional<std::string> session_path{};
    std::optional<std::string> tos_bucket{};
    std::optional<bool> upload_tos{};

    static json::Expected<DataCreateResponse> from_json(const json::Value& v);
    bool operator==(const DataCreateResponse&) const = default;
};

struct Registered {
    std::optional<std::string> data_id{};
    std::string session_path{};
    bool operator==(const Registered&) const = default;
};
struct PathMismatch {
    std::string expected{};
    std::string returned{};
    std::optional<std::string> data_id{};
    bool operator==(const PathMismatch&) const = default;
};
// No answer, a server error, or an answer that proves nothing either way.
struct Unconfirmed {
    std::string reason{};
    bool operator==(const Unconfirmed&) const = default;
};
// The platform refused.
struct Refused {
    std::string reason{};
    bool operator==(const Refused&) const = default;
};

struct RegistrationOutcome {
    std::variant<Registered, PathMismatch, Unconfirmed, Refused> value;

    bool registered() const { return std::holds_alternative<Registered>(value); }
    // {"outcome": "registered"|"pathMismatch"|"unconfirmed"|"failed", …fields}; data_id as null
    // when absent.
    nlohmann::ordered_json to_json() const;
    bool operator==(const RegistrationOutcome&) const = default;
};

// Pure: the request from an entry.
DataCreateRequest build_data_create_request(const LedgerEntry& entry);

// The same path once split at "/" and "\" with the empty pieces dropped; case matters.
bool same_session_path(std::string_view a, std::string_view b);

// The outcome of one reply to POST "/data/" (pure apart from its log lines): `CredentialsExpired`
// when the platform rejected the credentials, else the outcome. `expected` is the session path
// sent.
Result<RegistrationOutcome> registration_outcome_of(const api::HttpResponse& response, std::string_view expected,
                                                    std::string_view endpoint);

// Refusal texts.
inline constexpr std::string_view kRegisteringText = "该录制正在登记中";
inline constexpr std::string_view kPendingText =
    "该录制上次登记结果未确认，重复登记会覆盖平台上已有记录（包括已回传的质检结论），请先确认结果";
inline constexpr std::string_view kRegisteredText = "该录制已登记；重复登记会覆盖平台上已有字段，不予执行";
inline constexpr std::string_view kEntryMissingText = "登记记录不存在";

// Why an entry bound under `entry.context` must not be registered or submitted under `current`:
// another account, organisation or backend, or another bucket. None when it may.
std::optional<std::string> context_refusal(const LedgerEntry& entry, const BindingContext& current);

// Registers the entry (a copy read beforehand) under `current`. The ledger changes only through
// two entry updates, before and after the request; every outcome returned has been saved. Errors:
// refused (state, account, bucket, or the entry is being worked on), a failed update, or
// `CredentialsExpired` (the entry then marked "failed").
Result<RegistrationOutcome> register_entry(const LedgerEntry& entry, const BindingContext& current,
                                           IngestionLedger& ledger, const api::HttpClient& http,
                                           const api::ApiConfig& config, const auth::AuthStore& auth);
// The same for a caller that already holds the entry's claim (the submit pipeline).
Result<RegistrationOutcome> register_claimed_entry(const LedgerEntry& entry, const BindingContext& current,
                                                   IngestionLedger& ledger, const api::HttpClient& http,
                                                   const api::ApiConfig& config, const auth::AuthStore& auth);

// One item per id, in order; no id stops the loop.
std::vector<EntryResult> register_recordings(const std::vector<std::string>& entry_ids, const BindingContext& current,
                                             IngestionLedger& ledger, const api::HttpClient& http,
                                             const api::ApiConfig& config, const auth::AuthStore& auth);

}  // namespace tavik::ingestion
