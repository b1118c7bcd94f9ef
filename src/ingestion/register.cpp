/*
 * Registers ledger entries with the platform by POSTing a data-create request to "/data/" and
 * writing the outcome back onto the ledger entry. register_recordings looks up each id and calls
 * register_entry, which claims the entry so that only one worker sends it. register_claimed_entry
 * then checks the state, the account context and the active tenant, and marks the live entry
 * Registering under the ledger lock. It sends the request and sorts the reply with
 * registration_outcome_of, then makes a second ledger update with the final state. Expired
 * credentials and failed ledger updates come back as errors; every other result is returned as an
 * outcome value.
 */
#include "ingestion/register.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "ingestion/context.hpp"
#include "qc/platform.hpp"

namespace tavik::ingestion {

namespace {

using ojson = nlohmann::ordered_json;

const std::string kLogTarget = log::target("ingestion::register");

// Splits on both "/" and "\" and drops empty pieces, so "/x//y\" gives ["x","y"]. The views point
// into `p`, so the caller's text must outlive the result.
std::vector<std::string_view> path_pieces(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/' || p[i] == '\\') {
            if (i > start) out.push_back(p.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Registering, PendingConfirmation and Registered refuse with their texts. Bound and Failed pass,
// so a failed registration can be sent again. The final return is reached only for a value outside
// the listed enumerators.
std::optional<std::string_view> state_refusal(RegistrationState s) {
    switch (s) {
        case RegistrationState::Registering: return kRegisteringText;
        case RegistrationState::PendingConfirmation: return kPendingText;
        case RegistrationState::Registered: return kRegisteredText;
        case RegistrationState::Bound:
        case RegistrationState::Failed: return std::nullopt;
    }
    return std::nullopt;
}

// Stored as registration_error on an entry that is nevertheless marked Registered, so the mismatch
// stays visible next to the saved path.
std::string mismatch_text(std::string_view expected, std::string_view returned) {
    return fmt::format("平台保存的路径与预览不一致：预览 {}，返回 {}。已阻止上传。", expected, returned);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Required keys are always written and optional ones only when set; part_list is left out when
// empty. "arms" is always an empty array. The baseline0 keys appear only together with baseline0,
// and baseline0_bad_reasons is written even when empty. ordered_json keeps the keys in insertion
// order.
ojson DataCreateRequest::to_json() const {
    ojson j = ojson::object();
    j["session_path"] = session_path;
    j["tenant_id"] = tenant_id;
    j["task_id"] = task_id;
    if (sub_task_id) j["sub_task_id"] = *sub_task_id;
    if (out_task_id) j["out_task_id"] = *out_task_id;
    j["tos_bucket"] = tos_bucket;
    if (computer_sn) j["computer_sn"] = *computer_sn;
    if (collect_at) j["collect_at"] = *collect_at;
    if (duration) j["duration"] = *duration;
    if (!part_list.empty()) j["part_list"] = part_list;
    if (workstation) j["workstation"] = *workstation;
    j["arms"] = ojson::array();
    if (baseline0) {
        j["baseline0"] = *baseline0;
        j["baseline0_bad_reasons"] = baseline0_bad_reasons;
        if (baseline0_version) j["baseline0_version"] = *baseline0_version;
    }
    return j;
}

// Every field is read as optional, so a reply without session_path still decodes;
// registration_outcome_of then treats the missing path as a mismatch.
json::Expected<DataCreateResponse> DataCreateResponse::from_json(const json::Value& v) {
    json::ObjectReader r(v, "DataCreateResponse");
    DataCreateResponse d{
        .id = r.opt<std::string>("id"),
        .session_path = r.opt<std::string>("session_path"),
        .tos_bucket = r.opt<std::string>("tos_bucket"),
        .upload_tos = r.opt<bool>("upload_tos"),
    };
    return r.finish(std::move(d));
}

ojson RegistrationOutcome::to_json() const {
    ojson j = ojson::object();
    // A missing data_id is written as null, so the key is present in both "registered" and
    // "pathMismatch" output.
    auto opt_text = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Registered>) {
                j["outcome"] = "registered";
                j["data_id"] = opt_text(o.data_id);
                j["session_path"] = o.session_path;
            } else if constexpr (std::is_same_v<T, PathMismatch>) {
                j["outcome"] = "pathMismatch";
                j["expected"] = o.expected;
                j["returned"] = o.returned;
                j["data_id"] = opt_text(o.data_id);
            } else if constexpr (std::is_same_v<T, Unconfirmed>) {
                j["outcome"] = "unconfirmed";
                j["reason"] = o.reason;
            } else {
                j["outcome"] = "failed";
                j["reason"] = o.reason;
            }
        },
        value);
    return j;
}

// sub_task_id and workstation are sent only for Enterprise tasks; every other field is copied from
// the entry as it is.
DataCreateRequest build_data_create_request(const LedgerEntry& entry) {
    const bool enterprise = entry.task_source == tasks::TaskSource::Enterprise;
    DataCreateRequest r{
        .session_path = entry.session_path,
        .tenant_id = entry.context.tenant_id,
        .task_id = entry.task_id,
        .sub_task_id = enterprise ? entry.sub_task_id : std::nullopt,
        .out_task_id = entry.out_task_id,
        .tos_bucket = entry.context.bucket,
        .computer_sn = entry.device_sn,
        .collect_at = entry.collect_at,
        .duration = entry.duration_seconds,
        .part_list = entry.part_list,
        .workstation = enterprise ? entry.workstation : std::nullopt,
    };
    if (entry.qc_check) {
        r.baseline0 = std::string(qc::qc_baseline(*entry.qc_check));
        r.baseline0_bad_reasons = qc::qc_bad_reasons(*entry.qc_check);
        // A QC result with an error adds "META_UNREADABLE" once, and only when qc_bad_reasons did
        // not already list it.
        if (entry.qc_check->error && std::ranges::find(r.baseline0_bad_reasons, "META_UNREADABLE") ==
                                         r.baseline0_bad_reasons.end())
            r.baseline0_bad_reasons.emplace_back("META_UNREADABLE");
        r.baseline0_version = std::string(qc::qc_tool_version());
    }
    return r;
}

// Compares by pieces, so "a/b" and "/a\b/" are equal. Letter case and "." or ".." pieces are
// compared literally.
bool same_session_path(std::string_view a, std::string_view b) { return path_pieces(a) == path_pieces(b); }

// The entry's context is the one captured at binding. The account is checked before the bucket, so
// an entry failing both reports only the account.
std::optional<std::string> context_refusal(const LedgerEntry& entry, const BindingContext& current) {
    if (!same_account_context(entry.context, current))
        return fmt::format("{} 的绑定属于其他账号或组织，请切回原上下文后再登记", entry.recording_name);
    if (entry.context.bucket != current.bucket)
        return fmt::format("{} 绑定时的存储桶为 {}，当前为 {}，请恢复原配置后再登记", entry.recording_name,
                           entry.context.bucket, current.bucket);
    return std::nullopt;
}

// The checks run in this order: a cut-off 2xx body, decoding errors, unreadable data, and finally
// the path comparison. The only error this function returns is expired credentials; every other
// case becomes an outcome.
Result<RegistrationOutcome> registration_outcome_of(const api::HttpResponse& response, std::string_view expected,
                                                    std::string_view endpoint) {
    const int status = response.status;
    // A success whose body was cut off: the record may well exist on the platform.
    if (is_2xx(status) && response.body_error) {
        log::warn(kLogTarget, "platform API response: method=POST, endpoint={}, status={}, error={}", endpoint,
                  api::status_text(status), *response.body_error);
        return RegistrationOutcome{Unconfirmed{fmt::format("HTTP {}: {}", api::status_text(status), *response.body_error)}};
    }
    // Records whether the body parsed as an envelope at all, which separates a 2xx with a foreign
    // body from a 2xx envelope that decode_reply rejects.
    const bool envelope_read =
        !response.body_error && api::read_envelope(from_utf8_lossy(response.body)).has_value();
    auto data = api::detail::decode_reply(response, api::detail::Decoding::Standard);
    if (!data) {
        // Passed up unchanged so that the caller can mark the entry Failed as expired, rather than
        // recording it as a refusal.
        if (data.error().kind() == AppError::Kind::CredentialsExpired) return fail(std::move(data.error()));
        const std::string text = data.error().display();
        log::warn(kLogTarget, "platform API response: method=POST, endpoint={}, status={}, error={}", endpoint,
                  api::status_text(status), text);
        // A 5xx may have been raised after the record was created, so it stays unconfirmed instead
        // of refused.
        if (status >= 500 && status <= 599)
            return RegistrationOutcome{Unconfirmed{fmt::format("HTTP {}: {}", api::status_text(status), text)}};
        // A success that is no envelope proves nothing either way.
        if (is_2xx(status) && !envelope_read) return RegistrationOutcome{Unconfirmed{text}};
        // Reached for 4xx and other non-2xx, non-5xx statuses, and for a 2xx envelope that
        // decode_reply rejects; these count as a definite refusal.
        return RegistrationOutcome{Refused{text}};
    }
    auto decoded = json::read<DataCreateResponse>(*data);
    if (!decoded) {
        // Code 0 said the platform accepted it; data we cannot read does not say it did not.
        AppError e = api::detail::payload_mismatch(response, decoded.error(), *data);
        log::warn(kLogTarget, "platform API response: method=POST, endpoint={}, status={}, error={}", endpoint,
                  api::status_text(status), e.display());
        return RegistrationOutcome{Unconfirmed{e.display()}};
    }
    // An empty or absent returned path always yields PathMismatch, even when `expected` is empty
    // too.
    const std::string returned = decoded->session_path.value_or("");
    log::info(kLogTarget, "platform API response: method=POST, endpoint={}, status={}, session_path={}", endpoint,
              api::status_text(status), returned);
    if (!returned.empty() && same_session_path(expected, returned))
        return RegistrationOutcome{Registered{decoded->id, returned}};
    return RegistrationOutcome{PathMismatch{std::string(expected), returned, decoded->id}};
}

// The state check on the copy gives a fast refusal. A failed claim means another worker holds the
// entry, so it is reported with the registering text.
Result<RegistrationOutcome> register_entry(const LedgerEntry& entry, const BindingContext& current,
                                           IngestionLedger& ledger, const api::HttpClient& http,
                                           const api::ApiConfig& config, const auth::AuthStore& auth) {
    if (auto text = state_refusal(entry.registration)) return fail(AppError::other(std::string(*text)));
    // Two workers on one entry would both send; the second is refused as registering.
    auto claim = claim_ledger_entry(ledger, entry.id);
    if (!claim) return fail(AppError::other(std::string(kRegisteringText)));
    return register_claimed_entry(entry, current, ledger, http, config, auth);
}

// Repeats the state check so that callers holding their own claim get the same refusals. The live
// entry is checked again under the lock before anything is sent.
Result<RegistrationOutcome> register_claimed_entry(const LedgerEntry& entry, const BindingContext& current,
                                                   IngestionLedger& ledger, const api::HttpClient& http,
                                                   const api::ApiConfig& config, const auth::AuthStore& auth) {
    if (auto text = state_refusal(entry.registration)) return fail(AppError::other(std::string(*text)));
    if (auto text = context_refusal(entry, current)) return fail(AppError::other(std::move(*text)));
    // The request names the entry's own organisation; it does not leave while another one is
    // active. Signed out, it fails as expired credentials below.
    if (const auto active = auth.active_tenant_id())
        if (auto text = tenant_switch_refusal(entry, active)) return fail(AppError::other(std::move(*text)));
    const DataCreateRequest request = build_data_create_request(entry);

    // First update, decided on the live entry: a registration started meanwhile (or one whose
    // outcome arrived since the copy was read) must not be sent again.
    {
        // The lock lives only for this block, so it is released before the HTTP send and the
        // second update reacquires the ledger.
        auto locked = ledger.lock();
        const LedgerEntry* live = locked.find(entry.id);
        if (live == nullptr) return fail(AppError::other(fmt::format("登记记录 {} 不存在", entry.id)));
        if (auto text = state_refusal(live->registration)) return fail(AppError::other(std::string(*text)));
        auto first = update_ledger_entry(locked, entry.id, [](LedgerEntry& e) {
            e.registration = RegistrationState::Registering;
            e.registration_error.reset();
        });
        if (!first) return fail(std::move(first.error()));
    }

    // Maps the outcome to the entry's final state. A path mismatch is still stored as Registered,
    // with the platform's path as server_session_path and the mismatch text kept as the error.
    // registered_at uses the ledger's clock, so tests can fix it.
    auto finish = [&](const RegistrationOutcome& outcome) -> Result<RegistrationOutcome> {
        const std::int64_t now = unix_seconds_now(ledger.clock());
        auto second = update_ledger_entry(ledger, entry.id, [&](LedgerEntry& e) {
            std::visit(
                [&](const auto& o) {
                    using T = std::decay_t<decltype(o)>;
                    if constexpr (std::is_same_v<T, Registered>) {
                        e.registration = RegistrationState::Registered;
                        e.data_id = o.data_id;
                        e.server_session_path = o.session_path;
                        e.registered_at = now;
                        e.registration_error.reset();
                    } else if constexpr (std::is_same_v<T, PathMismatch>) {
                        e.registration = RegistrationState::Registered;
                        e.data_id = o.data_id;
                        e.server_session_path = o.returned;
                        e.registered_at = now;
                        e.registration_error = mismatch_text(o.expected, o.returned);
                    } else if constexpr (std::is_same_v<T, Unconfirmed>) {
                        e.registration = RegistrationState::PendingConfirmation;
                        e.registration_error = o.reason;
                    } else {
                        e.registration = RegistrationState::Failed;
                        e.registration_error = o.reason;
                    }
                },
                outcome.value);
        });
        if (!second) return fail(std::move(second.error()));
        return outcome;
    };
    // Marks the entry Failed with the expired-credentials text but still returns an error, so
    // callers see the credentials problem and not an outcome.
    auto expired = [&]() -> Result<RegistrationOutcome> {
        const std::string text = AppError::credentials_expired().display();
        auto second = update_ledger_entry(ledger, entry.id, [&](LedgerEntry& e) {
            e.registration = RegistrationState::Failed;
            e.registration_error = text;
        });
        if (!second) return fail(std::move(second.error()));
        return fail(AppError::credentials_expired());
    };

    const nlohmann::ordered_json body = request.to_json();
    // tenant_id travels both in the query and in the body.
    api::ApiCall call{.method = api::Method::Post,
                      .path = "/data/",
                      .query = {{"tenant_id", request.tenant_id}},
                      .json = body};
    auto built = api::build_api_request(config.base_url, &auth, call);
    // Any build failure other than expiry is recorded as PendingConfirmation, even though nothing
    // was sent.
    if (!built) {
        if (built.error().kind() == AppError::Kind::CredentialsExpired) return expired();
        return finish(RegistrationOutcome{Unconfirmed{built.error().text()}});
    }
    const std::string endpoint = api::api_url(config.base_url, "/data/");
    log::info(kLogTarget, "platform API request: method=POST, endpoint={}, body={}, authorization=redacted", endpoint,
              json::dump_compact(body));
    auto response = http.send(std::move(*built));
    // A transport error leaves it unknown whether the platform received the request, so the entry
    // waits for confirmation instead of failing.
    if (!response) {
        const std::string reason = response.error().text();
        log::warn(kLogTarget, "registration result unknown: endpoint={}, error={}", endpoint, reason);
        return finish(RegistrationOutcome{Unconfirmed{reason}});
    }
    auto outcome = registration_outcome_of(*response, request.session_path, endpoint);
    // An error here can only be expired credentials, as registration_outcome_of returns no other.
    if (!outcome) return expired();
    return finish(*outcome);
}

// Produces one result per id, in input order, and keeps going after failures. A missing entry uses
// its id as the recording name. Errors raised before or during sending are reported as display
// text, while decided outcomes carry their JSON.
std::vector<EntryResult> register_recordings(const std::vector<std::string>& entry_ids, const BindingContext& current,
                                             IngestionLedger& ledger, const api::HttpClient& http,
                                             const api::ApiConfig& config, const auth::AuthStore& auth) {
    std::vector<EntryResult> items;
    items.reserve(entry_ids.size());
    for (const auto& id : entry_ids) {
        auto entry = find_ledger_entry(ledger, id);
        if (!entry) {
            items.push_back({.recording_name = id, .entry_id = id, .ok = false, .error = std::string(kEntryMissingText)});
            continue;
        }
        auto outcome = register_entry(*entry, current, ledger, http, config, auth);
        if (!outcome) {
            items.push_back({.recording_name = entry->recording_name,
                             .entry_id = id,
                             .ok = false,
                             .error = outcome.error().display()});
            continue;
        }
        items.push_back({.recording_name = entry->recording_name,
                         .entry_id = id,
                         .ok = outcome->registered(),
                         .outcome = outcome->to_json()});
    }
    return items;
}

}  // namespace tavik::ingestion
