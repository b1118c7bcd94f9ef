#pragma once
// The object-storage client: every request to the bucket goes through `send_signed_request`,
// addressed to "<bucket>.<endpoint>" over https and signed with TOS4-HMAC-SHA256 under the
// temporary credentials of the current storage configuration.
//
//   auto resp = tos.send_signed_request(api::Method::Put, key, "", std::move(bytes), "video/mp4");
//   if (!resp) return fail(resp.error());
//   auto ok = check_tos_response(std::move(*resp), fmt::format("put_object {}", key));
//
// The client holds two values, each behind its own lock: the configuration with credentials the
// backend handed out last (the cache lock, held across a whole credentials fetch), and the
// operator's choice of configuration (the selection lock). Neither is persisted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.hpp"
#include "auth/store.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "upload/credentials.hpp"

namespace tavik::upload {

// ---- addressing and signing (pure) --------------------------------------------------------------

// The endpoint without any leading "https://" (repeated), then any leading "http://" (repeated),
// then without trailing "/".
std::string normalize_tos_endpoint(std::string_view endpoint);
// "<bucket>.<normalised endpoint>".
std::string tos_host(std::string_view bucket, std::string_view endpoint);
// Refuses (`Config`) a bucket or endpoint that would change the URL or Host rather than name a
// host: empty, or holding "/", "\", "@", "#", "?", "%", white space or control characters (and
// ":", "[", "]" in the bucket; the normalised endpoint may carry a port).
Status check_tos_address(std::string_view bucket, std::string_view endpoint);
// The key's UTF-8 bytes: letters, digits, "-._~" and "/" kept, every other byte as %XX (upper case).
std::string encode_object_key(std::string_view key);
// A query value: letters, digits and "-._~" kept, every other byte (also "/") as %XX.
std::string encode_query_value(std::string_view value);

// The signature's pieces for one request; `query` is used verbatim.
std::string tos_canonical_request(std::string_view method, std::string_view encoded_key, std::string_view query,
                                  std::string_view host, std::string_view payload_hash, std::string_view request_time,
                                  std::string_view session_token);
// "<date>/<region>/tos/request".
std::string tos_credential_scope(std::string_view date, std::string_view region);
std::string tos_string_to_sign(std::string_view request_time, std::string_view scope,
                               std::string_view canonical_request);
Sha256Digest tos_signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region);

// One object-storage request before signing.
struct TosRequest {
    api::Method method = api::Method::Get;
    std::string key{};    // relative to the bucket, used as given
    std::string query{};  // canonical already ("uploads=", "partNumber=1&uploadId=u"); empty: none
    std::string body{};
    // Signed and sent instead of `body` when that is empty; the caller keeps it alive until
    // the request has been sent.
    std::string_view borrowed_body{};
    std::optional<std::string> content_type{};  // sent, not signed
    // The body's SHA-256 in lower-case hex when the caller has already computed it from the
    // bytes it sends; empty: computed here.
    std::string payload_hash{};
};

// The signed HTTP request for `request` under `config`, timed at `now`: URL, the headers Host,
// x-tos-date, x-tos-content-sha256, x-tos-security-token, Authorization and (when given)
// Content-Type in that order, and the body. Fails only on a refused bucket or endpoint.
Result<api::HttpRequest> build_signed_request(const CollectorUploadConfig& config, TosRequest request, UtcTime now);

// ---- reading replies ---------------------------------------------------------------------------

// The reply's "x-tos-request-id", else "x-tos-requestid"; "-" when neither exists or the one
// found holds a control byte (tab allowed) or a byte from 0x7F.
std::string tos_request_id(const api::HttpResponse& response);
// A content-length as an object size: visible ASCII, one optional leading "+", then decimal
// digits without overflow. Anything else (missing, empty, "-1", "12a") is absent.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value);

// The response when its status is 2xx; otherwise `Upload` "<label>: HTTP <status> <reason>
// <first 300 characters of the body>" (an unreadable body counts as empty).
Result<api::HttpResponse> check_tos_response(api::HttpResponse response, std::string_view label);

// What a HEAD tells about an object.
struct ObjectHead {
    std::optional<std::uint64_t> size{};
    std::optional<std::string> etag{};  // as sent, quotes included
};

// True when `etag` names an object completed from `parts` parts: its value (without quotes or a
// weak marker) ends in "-<parts>", as a completed multipart object's ETag does and a single PUT's
// never does.
bool is_multipart_etag(std::string_view etag, std::size_t parts);

// ---- multipart bodies ----------------------------------------------------------------------------

// One uploaded part; the ETag exactly as the store sent it (quotes included).
struct CompletedPart {
    std::uint32_t part_number = 0;
    std::string etag{};
    bool operator==(const CompletedPart&) const = default;
};

// The completion body, compact: {"Parts":[{"ETag":"..","PartNumber":1},...]} in the given order.
std::string build_complete_parts(const std::vector<CompletedPart>& parts);
// The upload id of a creation reply: the member "UploadId" when the body is JSON and it is a
// string (empty allowed), else the text between the first "<UploadId>" and the first
// "</UploadId>" after it, untrimmed; absent when neither is there.
std::optional<std::string> parse_upload_id(std::string_view body);
// A store error document: JSON with a "Code" member, or XML with an <Error> element.
bool is_error_document(std::string_view body);

// ---- pinning a task to its storage configuration ---------------------------------------------

// The storage configuration a task was queued under; every request of the task must go there.
struct StoragePin {
    std::optional<std::string> config_id{};
    std::optional<std::string> tenant_id{};
    std::string bucket{};
    std::string endpoint{};
    std::string region{};
    std::optional<std::string> config_name{};  // for the history record; not compared
    // The organisation the task belongs to: the one its credentials were fetched for. Its
    // requests, reports and verdicts go to it or nowhere.
    std::optional<std::string> fetched_for_tenant{};

    static StoragePin of(const CollectorUploadConfig& config);
    // Same configuration id, organisation (as the reply and as the fetch named it), bucket,
    // endpoint and region.
    bool matches(const CollectorUploadConfig& config) const;
};

// How object bytes (puts and parts) may move: no total deadline, but a stall limit and a floor
// on speed.
struct DataTransferLimits {
    std::chrono::milliseconds stall_timeout{60'000};
    api::SpeedFloor speed_floor{};
};

// What a data transfer (put, part) answers to while its bytes move.
struct TransferWatch {
    // Ends the request at once with `Cancelled`.
    std::stop_token stop{};
    // Told the body bytes the store has acknowledged so far, as they grow.
    std::function<void(std::uint64_t)> on_body_sent{};
    // Told when the request failed for want of the link (`api::HttpRequest::on_link_short`).
    std::function<void()> on_link_short{};
};

// How one object-storage request is sent.
struct SendOptions {
    // Refuse (`Upload` "storage configuration changed during upload") when the current
    // configuration is not this one; nothing is sent then. A pin with an organisation is served
    // only that organisation's configuration (`get_collector_upload_config_for`).
    const StoragePin* pin = nullptr;
    // Object bytes (put, part): no total deadline, the client's data transfer limits instead.
    bool data_transfer = false;
    TransferWatch watch{};
};

// ---- the client --------------------------------------------------------------------------------

class TosClient {
public:
    // `clock` decides credential expiry and the signing time; it must outlive the client.
    TosClient(std::string base_url, api::HttpClient http, std::shared_ptr<auth::AuthStore> auth,
              const Clock& clock = real_clock(), DataTransferLimits data_limits = {});
    TosClient(const TosClient&) = delete;
    TosClient& operator=(const TosClient&) = delete;

    // The current storage configuration with usable credentials: the cached one while its
    // credentials have more than 300 s left, otherwise fetched from the backend (tenant_id, and
    // config_id when one is selected) and cached. Concurrent callers share one fetch. Fails with
    // `TenantNotSelected` (signed out or no organisation), `CredentialsExpired` (no usable access
    // token) or the backend call's error; a failure leaves the cache as it was.
    // A cached configuration fetched for another organisation than the active one is fetched
    // anew; signed out, the cached one is still returned.
    Result<CollectorUploadConfig> get_collector_upload_config() const;
    // The configuration of organisation `tenant`, for work that belongs to it: the cached one
    // while it was fetched for that organisation and its credentials are usable, otherwise
    // fetched for it, but only while it is the active organisation (else the refusal of
    // `organisation_refusal`, nothing sent).
    Result<CollectorUploadConfig> get_collector_upload_config_for(const std::string& tenant) const;

    // Forgets the selected configuration, then the cached configuration and credentials, each
    // under its own lock (never both at once). Waits for a credentials fetch in progress, whose
    // result is then dropped.
    void reset_upload_credentials();

    // Stores the operator's choice (none: the backend's default), then forgets the cached
    // configuration, so a fetch running with the old choice cannot leave its result behind.
    void select_storage_config(std::optional<std::string> id);
    std::optional<std::string> selected_storage_config() const;

    // The limits object bytes move under.
    const DataTransferLimits& data_limits() const { return data_limits_; }

    // Builds, signs and sends one request to the current configuration's bucket and returns the
    // response whatever its status. Fails, with nothing sent, when the configuration cannot be
    // obtained or its bucket or endpoint is refused; `Network` when the exchange fails. Never
    // retries. Every response is logged at debug level with its request id. The body has the
    // session token and the secret key blanked out, since callers quote it in error texts.
    Result<api::HttpResponse> send_signed_request(api::Method method, std::string_view key, std::string_view query,
                                                  std::string body,
                                                  std::optional<std::string> content_type = std::nullopt,
                                                  SendOptions options = {}) const;

    // The object's size: absent on 404 or when the reply states no usable content-length;
    // `Upload` "head_object <key>: HTTP <status> " for another non-2xx status.
    Result<std::optional<std::uint64_t>> head_object(std::string_view key, const StoragePin* pin = nullptr) const;
    // The same request, also giving the object's ETag (absent when missing or holding a control
    // character); absent altogether on 404.
    Result<std::optional<ObjectHead>> head_object_with_etag(std::string_view key, const StoragePin* pin = nullptr) const;

    // The object operations: one request each, never retried (the caller decides), a non-2xx
    // status checked under the operation's label ("put_object <key>", "upload_part <key>#<n>", ...).
    // The body of puts and parts is read where it lies, for the length of the call. A put may be
    // given the body's SHA-256 (lower-case hex) already computed from these very bytes.
    Status put_object(std::string_view key, std::string_view body, std::string content_type,
                      const StoragePin* pin = nullptr, TransferWatch watch = {}, std::string payload_hash = {}) const;
    // The upload id; `Upload` "create_multipart_upload <key>: no UploadId in response: <first 200
    // characters>" when the reply names none, "...: invalid UploadId" when it holds a control
    // character.
    Result<std::string> create_multipart_upload(std::string_view key, std::string content_type,
                                                const StoragePin* pin = nullptr) const;
    // The part's ETag; `Upload` "upload_part <key>#<n>: missing ETag" when the reply has none or
    // one with a control character. The upload id is percent-encoded in the query.
    Result<std::string> upload_part(std::string_view key, std::string_view upload_id, std::uint32_t part_number,
                                    std::string_view body, const StoragePin* pin = nullptr,
                                    TransferWatch watch = {}) const;
    // `parts` sorted by part number. True when the reply confirms the completion; false when the
    // body of a 2xx reply could not be read (the caller must check the object before trusting
    // it). A 2xx reply carrying an error document is a refusal like an error status:
    // `Upload` "complete_multipart_upload <key>: HTTP 200 OK <first 300 characters of the body>".
    Result<bool> complete_multipart_upload(std::string_view key, std::string_view upload_id,
                                           const std::vector<CompletedPart>& parts,
                                           const StoragePin* pin = nullptr) const;
    // Best effort: the reply and any failure are ignored.
    void abort_multipart_upload(std::string_view key, std::string_view upload_id,
                                const StoragePin* pin = nullptr) const;

private:
    // Under the cache lock: fetches the configuration for `tenant` and caches it.
    Result<CollectorUploadConfig> fetch_locked(std::string tenant) const;
    Result<api::HttpResponse> send_tos_request(TosRequest request, SendOptions options) const;

    std::string base_url_;
    api::HttpClient http_;
    std::shared_ptr<auth::AuthStore> auth_;
    const Clock& clock_;
    DataTransferLimits data_limits_;

    // The credentials cache lock is held across a whole credentials fetch.
    mutable std::mutex cache_mu_;
    mutable std::optional<CollectorUploadConfig> cached_;
    mutable std::mutex selection_mu_;
    std::optional<std::string> selected_;
};

}  // namespace tavik::upload
