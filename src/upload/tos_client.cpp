/*
 * Signs and sends object-store requests for uploads. Each request reads the collector upload
 * configuration anew: the pinned tenant's when the pin names one, otherwise the current one. It
 * refuses to continue if a `StoragePin` no longer matches, checks bucket and endpoint as host
 * parts, and builds a TOS4-HMAC-SHA256 signed HTTPS request addressed as bucket.endpoint. Reply
 * bodies have the session token and secret key redacted before anything reads them. Helpers then
 * turn replies into object heads, multipart upload ids, part ETags and completion results. The
 * part, complete and abort calls take the upload id returned by `create_multipart_upload`.
 */
#include "upload/tos_client.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::client");

constexpr std::string_view kAlgorithm = "TOS4-HMAC-SHA256";
constexpr std::string_view kService = "tos";
constexpr std::string_view kTerminator = "request";
// This list must name exactly the headers written into the canonical request, lower-case and in
// sorted order; the same string is repeated in the Authorization header.
constexpr std::string_view kSignedHeaders = "host;x-tos-content-sha256;x-tos-date;x-tos-security-token";
// Error messages quote at most this many characters of a reply body.
constexpr std::size_t kErrorBodyChars = 300;

// Bytes 0 through 32 (space included) and DEL.
bool is_control_or_space(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Characters that end or restructure the authority of a URL, or break the Host header.
bool breaks_authority(unsigned char c) {
    // '%' is refused as well, so a host part can never carry percent-escapes.
    return is_control_or_space(c) || std::string_view("/\\@#?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty text is refused. `also_refused` adds to the shared set: the bucket additionally refuses
// ':', '[' and ']', while the endpoint may keep a ':'.
Status check_host_part(std::string_view what, std::string_view text, std::string_view also_refused) {
    if (text.empty()) return fail(AppError::config(fmt::format("storage {} is empty", what)));
    bool bad = std::ranges::any_of(text, [&](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return breaks_authority(c) || also_refused.find(ch) != std::string_view::npos;
    });
    if (bad) {
        // Quoted as JSON so control characters cannot break the line the text ends up in.
        return fail(AppError::config(fmt::format("storage {} {} contains characters that are not allowed in a host name",
                                                 what, json::dump_compact(nlohmann::json(std::string(text))))));
    }
    return {};
}

// Tab and bytes 0x20–0x7E pass. Other control bytes, and every byte from 0x7F up (so any non-ASCII
// UTF-8), fail. Empty text passes.
bool is_visible_ascii_or_tab(std::string_view v) {
    return std::ranges::none_of(v, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c >= 0x7F;
    });
}

}  // namespace

// ---- addressing and signing ----------------------------------------------------------------------

std::string normalize_tos_endpoint(std::string_view endpoint) {
    while (endpoint.starts_with("https://")) endpoint.remove_prefix(8);
    while (endpoint.starts_with("http://")) endpoint.remove_prefix(7);
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return std::string(endpoint);
}

std::string tos_host(std::string_view bucket, std::string_view endpoint) {
    return fmt::format("{}.{}", bucket, normalize_tos_endpoint(endpoint));
}

// The endpoint is checked in the same normalized form `tos_host` uses, so a scheme or trailing
// slash passes but a path or '@' does not.
Status check_tos_address(std::string_view bucket, std::string_view endpoint) {
    if (auto st = check_host_part("bucket", bucket, ":[]"); !st) return st;
    return check_host_part("endpoint", normalize_tos_endpoint(endpoint), "");
}

namespace {

// Unreserved characters stay, every other byte becomes %XX (upper-case hex); `also_kept` adds to
// the unreserved set ("/" in object keys).
std::string percent_encode(std::string_view text, std::string_view also_kept) {
    // Encoding is byte by byte, so each UTF-8 byte of a multi-byte character gets its own escape.
    // For example, "a b/c" with "/" kept gives "a%20b/c".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~").find(ch) != std::string_view::npos ||
                    also_kept.find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// An object key keeps its '/' separators.
std::string encode_object_key(std::string_view key) { return percent_encode(key, "/"); }

// A query value encodes '/' too: "x/y" becomes "x%2Fy".
std::string encode_query_value(std::string_view value) { return percent_encode(value, ""); }

StoragePin StoragePin::of(const CollectorUploadConfig& c) {
    return {.config_id = c.config_id,
            .tenant_id = c.tenant_id,
            .bucket = c.tos_src_bucket,
            .endpoint = c.tos_endpoint_public,
            .region = c.tos_region,
            .config_name = c.config_name,
            .fetched_for_tenant = c.fetched_for_tenant};
}

// `config_name` is copied into the pin but not compared, so a rename alone is not a change. Any
// other difference makes `send_tos_request` refuse the request.
bool StoragePin::matches(const CollectorUploadConfig& c) const {
    return config_id == c.config_id && tenant_id == c.tenant_id && bucket == c.tos_src_bucket &&
           endpoint == c.tos_endpoint_public && region == c.tos_region && fetched_for_tenant == c.fetched_for_tenant;
}

// The path is '/' plus the already encoded key. The query is used as given, neither sorted nor
// re-encoded, so it must already be in the exact form that is sent. The payload hash appears
// twice: as a header value and as the last line.
std::string tos_canonical_request(std::string_view method, std::string_view encoded_key, std::string_view query,
                                  std::string_view host, std::string_view payload_hash, std::string_view request_time,
                                  std::string_view session_token) {
    // The headers block ends with its own line feed, so an empty line precedes the signed headers.
    return fmt::format(
        "{}\n/{}\n{}\nhost:{}\nx-tos-content-sha256:{}\nx-tos-date:{}\nx-tos-security-token:{}\n\n{}\n{}", method,
        encoded_key, query, host, payload_hash, request_time, session_token, kSignedHeaders, payload_hash);
}

// Gives date/region/tos/request; the same scope goes into both the string to sign and the
// Credential field.
std::string tos_credential_scope(std::string_view date, std::string_view region) {
    return fmt::format("{}/{}/{}/{}", date, region, kService, kTerminator);
}

std::string tos_string_to_sign(std::string_view request_time, std::string_view scope,
                               std::string_view canonical_request) {
    return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, request_time, scope, sha256_hex(canonical_request));
}

// Each HMAC is keyed by the previous digest, in the order date, region, service, terminator;
// signing with a different date or region gives a different key.
Sha256Digest tos_signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region) {
    Sha256Digest k = hmac_sha256(secret_access_key, date);
    k = hmac_sha256(k, region);
    k = hmac_sha256(k, kService);
    return hmac_sha256(k, kTerminator);
}

Result<api::HttpRequest> build_signed_request(const CollectorUploadConfig& config, TosRequest request, UtcTime now) {
    if (auto st = check_tos_address(config.tos_src_bucket, config.tos_endpoint_public); !st)
        return fail(std::move(st.error()));
    const StsCredentials& creds = config.credentials;
    const std::string host = tos_host(config.tos_src_bucket, config.tos_endpoint_public);
    const std::string encoded_key = encode_object_key(request.key);
    // When both bodies are set, the owned one is signed and sent; the borrowed view is used only
    // when the owned body is empty.
    const std::string_view payload = request.body.empty() ? request.borrowed_body : std::string_view(request.body);
    // A caller-supplied hash is used without recomputation, sparing a second pass over a large
    // body, so it has to be the hash of exactly this payload.
    const std::string payload_hash = request.payload_hash.empty() ? sha256_hex(payload) : std::move(request.payload_hash);
    // One reading of the clock for both, so the date never runs ahead of the request time.
    const std::string request_time = format_compact_utc(now);
    const std::string date = format_compact_date(now);
    const std::string_view method = api::method_name(request.method);

    const std::string canonical = tos_canonical_request(method, encoded_key, request.query, host, payload_hash,
                                                        request_time, creds.session_token);
    const std::string scope = tos_credential_scope(date, config.tos_region);
    // The signature is lower-case hex of the HMAC over the string to sign, keyed by the derived
    // signing key.
    const std::string signature = to_lower_hex(hmac_sha256(tos_signing_key(creds.secret_access_key, date, config.tos_region),
                                                           tos_string_to_sign(request_time, scope, canonical)));

    api::HttpRequest out;
    out.method = request.method;
    // The query is appended exactly as it was signed, so the URL and the canonical request always
    // agree.
    out.url = request.query.empty() ? fmt::format("https://{}/{}", host, encoded_key)
                                    : fmt::format("https://{}/{}?{}", host, encoded_key, request.query);
    out.headers = {
        {"Host", host},
        {"x-tos-date", request_time},
        {"x-tos-content-sha256", payload_hash},
        {"x-tos-security-token", creds.session_token},
        {"Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                      creds.access_key_id, scope, kSignedHeaders, signature)},
    };
    if (request.content_type) out.headers.push_back({"Content-Type", std::move(*request.content_type)});
    out.body = std::move(request.body);
    // The borrowed view is forwarded only when there is no owned body, matching the payload choice
    // made above.
    if (out.body.empty()) out.borrowed_body = request.borrowed_body;
    return out;
}

// ---- reading replies -----------------------------------------------------------------------------

std::string tos_request_id(const api::HttpResponse& response) {
    // Two spellings of the header are tried. Anything absent or holding non-visible bytes becomes
    // "-", so the log line it goes into stays one line.
    auto id = response.header("x-tos-request-id");
    if (!id) id = response.header("x-tos-requestid");
    if (!id || !is_visible_ascii_or_tab(*id)) return "-";
    return std::string(*id);
}

// One leading '+' is accepted. Empty text, any other non-digit, or a value too large for 64 bits
// gives none. For example, "+42" gives 42 and "4 2" gives none.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

Result<api::HttpResponse> check_tos_response(api::HttpResponse response, std::string_view label) {
    // Any 2xx status passes. Otherwise the error quotes the status and up to 300 characters of the
    // body, or no body text when reading the body failed.
    if (response.status >= 200 && response.status <= 299) return response;
    std::string body = response.body_error ? std::string() : truncate_chars_lossy(response.body, kErrorBodyChars);
    return fail(AppError::upload(fmt::format("{}: HTTP {} {}", label, api::status_text(response.status), body)));
}

// ---- multipart bodies ------------------------------------------------------------------------------

std::string build_complete_parts(const std::vector<CompletedPart>& parts) {
    // Produces {"Parts":[{"ETag":…,"PartNumber":…},…]}, with parts in the order given.
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : parts) list.push_back({{"ETag", p.etag}, {"PartNumber", p.part_number}});
    return json::dump_compact(nlohmann::ordered_json{{"Parts", std::move(list)}});
}

// A JSON body counts as an error only if it has a non-null "Code". Only a body that does not parse
// as JSON is searched for an "<Error>" or "<Error …>" element.
bool is_error_document(std::string_view body) {
    if (auto doc = json::parse(body)) {
        const json::Value* code = doc->find("Code");
        return code != nullptr && !code->is_null();
    }
    return body.find("<Error>") != std::string_view::npos || body.find("<Error ") != std::string_view::npos;
}

// A weak prefix and surrounding quotes are stripped first. The ETag must end in "-N" with
// something before it: "abc-3" with 3 parts is true, "-3" is false, and "abc-13" with 3 parts is
// false.
bool is_multipart_etag(std::string_view etag, std::size_t parts) {
    if (etag.starts_with("W/")) etag.remove_prefix(2);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag.ends_with(fmt::format("-{}", parts)) && etag.size() > fmt::formatted_size("-{}", parts);
}

// The JSON "UploadId" string is used when there is one. Otherwise, including JSON without that
// string, the text between the first "<UploadId>" and the next "</UploadId>" is returned, which
// may be empty.
std::optional<std::string> parse_upload_id(std::string_view body) {
    if (auto doc = json::parse(body)) {
        if (const json::Value* id = doc->find("UploadId"); id != nullptr && id->is<std::string>())
            return *id->get_if<std::string>();
    }
    constexpr std::string_view kOpen = "<UploadId>", kClose = "</UploadId>";
    auto open = body.find(kOpen);
    if (open == std::string_view::npos) return std::nullopt;
    auto start = open + kOpen.size();
    auto close = body.find(kClose, start);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(start, close - start));
}

// ---- the client ----------------------------------------------------------------------------------

TosClient::TosClient(std::string base_url, api::HttpClient http, std::shared_ptr<auth::AuthStore> auth,
                     const Clock& clock, DataTransferLimits data_limits)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      auth_(std::move(auth)),
      clock_(clock),
      data_limits_(data_limits) {}

// A shortcut for requests with an owned body, such as create and complete, that carry no transfer
// watch.
Result<api::HttpResponse> TosClient::send_signed_request(api::Method method, std::string_view key,
                                                         std::string_view query, std::string body,
                                                         std::optional<std::string> content_type,
                                                         SendOptions options) const {
    return send_tos_request(TosRequest{.method = method,
                                       .key = std::string(key),
                                       .query = std::string(query),
                                       .body = std::move(body),
                                       .content_type = std::move(content_type)},
                            std::move(options));
}

Result<api::HttpResponse> TosClient::send_tos_request(TosRequest tos_request, SendOptions options) const {
    // Only a pin that records the tenant it was fetched for reads that tenant's configuration. The
    // pin check then refuses if the id, tenant, bucket, endpoint or region differ from the pinned
    // ones.
    const bool owned = options.pin != nullptr && options.pin->fetched_for_tenant;
    auto config =
        owned ? get_collector_upload_config_for(*options.pin->fetched_for_tenant) : get_collector_upload_config();
    if (!config) return fail(std::move(config.error()));
    if (options.pin != nullptr && !options.pin->matches(*config))
        return fail(AppError::upload("storage configuration changed during upload"));
    const api::Method method = tos_request.method;
    const std::string key = tos_request.key;
    // One clock reading dates the whole request, so the date in the signature's scope always
    // matches the request time.
    auto request = build_signed_request(*config, std::move(tos_request), utc_now(clock_));
    if (!request) return fail(std::move(request.error()));
    // Requests that are not data transfers get no stall timeout, no speed floor, no stop token and
    // no progress callbacks.
    if (options.data_transfer) {
        // A slow link must not fail a large body; a link where nothing moves, or that only
        // trickles, still does.
        request->stall_timeout = data_limits_.stall_timeout;
        request->speed_floor = data_limits_.speed_floor;
        request->stop = std::move(options.watch.stop);
        request->on_body_sent = std::move(options.watch.on_body_sent);
        request->on_link_short = std::move(options.watch.on_link_short);
    }

    auto response = http_.send(std::move(*request));
    if (!response) return fail(std::move(response.error()));
    // Replies may echo the request (an error's canonical request, a proxy's page); whatever of
    // them is quoted ends up in logs and on the page. No reply the client reads holds either.
    response->body = api::redact_known(std::move(response->body),
                                       {config->credentials.session_token, config->credentials.secret_access_key});
    log::debug(kLogTarget, "TOS {} {} -> {} (request_id={})", api::method_name(method), key,
               api::status_text(response->status), tos_request_id(*response));
    return response;
}

Result<std::optional<ObjectHead>> TosClient::head_object_with_etag(std::string_view key, const StoragePin* pin) const {
    auto response = send_signed_request(api::Method::Head, key, "", {}, std::nullopt, {.pin = pin});
    if (!response) return fail(std::move(response.error()));
    // A 404 is not an error: it returns an empty optional, meaning the object does not exist.
    if (response->status == 404) return std::optional<ObjectHead>();
    auto checked = check_tos_response(std::move(*response), fmt::format("head_object {}", key));
    if (!checked) return fail(std::move(checked.error()));
    // The size is none when Content-Length is missing or not a plain number; an ETag with
    // non-visible bytes is dropped.
    ObjectHead head{.size = parse_content_length(checked->header("content-length"))};
    if (auto etag = checked->header("ETag"); etag && is_visible_ascii_or_tab(*etag)) head.etag = std::string(*etag);
    return std::optional<ObjectHead>(std::move(head));
}

Result<std::optional<std::uint64_t>> TosClient::head_object(std::string_view key, const StoragePin* pin) const {
    auto head = head_object_with_etag(key, pin);
    if (!head) return fail(std::move(head.error()));
    if (!*head) return std::optional<std::uint64_t>();
    return (*head)->size;
}

// `body` is borrowed, so it must stay valid until this returns. Only the status of the reply is
// checked.
Status TosClient::put_object(std::string_view key, std::string_view body, std::string content_type,
                             const StoragePin* pin, TransferWatch watch, std::string payload_hash) const {
    auto response = send_tos_request(TosRequest{.method = api::Method::Put,
                                                .key = std::string(key),
                                                .borrowed_body = body,
                                                .content_type = std::move(content_type),
                                                .payload_hash = std::move(payload_hash)},
                                     {.pin = pin, .data_transfer = true, .watch = std::move(watch)});
    if (!response) return fail(std::move(response.error()));
    if (auto checked = check_tos_response(std::move(*response), fmt::format("put_object {}", key)); !checked)
        return fail(std::move(checked.error()));
    return {};
}

Result<std::string> TosClient::create_multipart_upload(std::string_view key, std::string content_type,
                                                      const StoragePin* pin) const {
    // "uploads=" is the query, written exactly as it must be signed.
    auto response = send_signed_request(api::Method::Post, key, "uploads=", {}, std::move(content_type), {.pin = pin});
    if (!response) return fail(std::move(response.error()));
    auto checked = check_tos_response(std::move(*response), fmt::format("create_multipart_upload {}", key));
    if (!checked) return fail(std::move(checked.error()));
    // A failed body read leaves the body empty, which is then reported as having no UploadId.
    const std::string body = checked->body_error ? std::string() : from_utf8_lossy(checked->body);
    if (auto id = parse_upload_id(body)) {
        // It goes into every later query; a control character could never be signed as sent.
        if (std::ranges::any_of(*id, [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }))
            return fail(AppError::upload(fmt::format("create_multipart_upload {}: invalid UploadId", key)));
        return std::move(*id);
    }
    return fail(AppError::upload(fmt::format("create_multipart_upload {}: no UploadId in response: {}", key,
                                             truncate_chars(body, 200))));
}

Result<std::string> TosClient::upload_part(std::string_view key, std::string_view upload_id, std::uint32_t part_number,
                                           std::string_view body, const StoragePin* pin, TransferWatch watch) const {
    // Only the upload id is encoded; the part number is plain digits.
    auto response = send_tos_request(
        TosRequest{.method = api::Method::Put,
                   .key = std::string(key),
                   .query = fmt::format("partNumber={}&uploadId={}", part_number, encode_query_value(upload_id)),
                   .borrowed_body = body},
        {.pin = pin, .data_transfer = true, .watch = std::move(watch)});
    if (!response) return fail(std::move(response.error()));
    auto checked = check_tos_response(std::move(*response), fmt::format("upload_part {}#{}", key, part_number));
    if (!checked) return fail(std::move(checked.error()));
    // The ETag is returned as sent, quotes included, to be handed back unchanged in the completion
    // body.
    auto etag = checked->header("ETag");
    if (!etag || !is_visible_ascii_or_tab(*etag))
        return fail(AppError::upload(fmt::format("upload_part {}#{}: missing ETag", key, part_number)));
    return std::string(*etag);
}

Result<bool> TosClient::complete_multipart_upload(std::string_view key, std::string_view upload_id,
                                                  const std::vector<CompletedPart>& parts,
                                                  const StoragePin* pin) const {
    auto response = send_signed_request(api::Method::Post, key, fmt::format("uploadId={}", encode_query_value(upload_id)),
                                        build_complete_parts(parts), "application/json", {.pin = pin});
    if (!response) return fail(std::move(response.error()));
    const std::string label = fmt::format("complete_multipart_upload {}", key);
    auto checked = check_tos_response(std::move(*response), label);
    if (!checked) return fail(std::move(checked.error()));
    // When the reply body could not be read, this returns false instead of an error; the caller
    // gets no confirmation that the upload was completed.
    if (checked->body_error) return false;
    // The store said no in a success status: the upload is not complete, whatever the key holds.
    if (is_error_document(checked->body))
        return fail(AppError::upload(fmt::format("{}: HTTP {} {}", label, api::status_text(checked->status),
                                                 truncate_chars_lossy(checked->body, kErrorBodyChars))));
    return true;
}

// The result is discarded, so a failed abort is neither reported nor logged here beyond the debug
// line in `send_tos_request`.
void TosClient::abort_multipart_upload(std::string_view key, std::string_view upload_id, const StoragePin* pin) const {
    (void)send_signed_request(api::Method::Delete, key, fmt::format("uploadId={}", encode_query_value(upload_id)), {},
                              std::nullopt, {.pin = pin});
}

}  // namespace tavik::upload
