// Request signing, addressing and reply reading of the object-storage client, without a network.
// The golden vectors were computed outside this code base (Python hmac/hashlib in
// tests/fakes/tos_v4.py; the first one also checked with `openssl dgst -mac HMAC`).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "upload/tos_client.hpp"

using namespace tavik;
using namespace tavik::upload;

namespace {

// Reads the vector file from the source tree. A missing or malformed file makes parse throw, which
// fails the test.
nlohmann::json golden_vectors() {
    std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/tests/fakes/golden_signature.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str())["vectors"];
}

// Region and credentials are fixed so that callers vary only the bucket and the endpoint.
CollectorUploadConfig config_with(std::string bucket, std::string endpoint) {
    return {.tos_src_bucket = std::move(bucket),
            .tos_region = "cn-test",
            .tos_endpoint_public = std::move(endpoint),
            .credentials = {.access_key_id = "AK",
                            .secret_access_key = "SK",
                            .session_token = "ST",
                            .expired_time = "2030-01-01T00:00:00Z"}};
}

// Maps a vector's method name back to the enum by comparing method_name for each of the five
// methods. An unknown name records a failure and returns Get so the loop can go on.
api::Method method_of(const std::string& name) {
    for (auto m : {api::Method::Get, api::Method::Post, api::Method::Put, api::Method::Delete, api::Method::Head})
        if (api::method_name(m) == name) return m;
    ADD_FAILURE() << "unknown method " << name;
    return api::Method::Get;
}

// value() throws on text that does not parse, so only valid literals belong here.
UtcTime at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

// Header names and values in send order, one per line.
std::string header_lines(const std::vector<api::Header>& headers) {
    std::string out;
    // One string per list lets a mismatch print both full header lists, order included, in a
    // single failure.
    for (const auto& h : headers) out += h.name + ": " + h.value + "\n";
    return out;
}

}  // namespace

// Each step is compared on its own, so a failure names the step that went wrong.
TEST(TosSigning, MatchesIndependentlyComputedVectors) {
    auto vectors = golden_vectors();
    // Requiring at least four vectors keeps an empty or truncated file from passing with nothing
    // checked.
    ASSERT_GE(vectors.size(), 4u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const std::string rt = v["request_time"];
        // Turns the compact request time into RFC 3339 by slicing: "20240501T235959Z" gives year
        // 2024, month 05 and day 01, then 23:59:59 from the digits after the 'T' at index 8,
        // giving "2024-05-01T23:59:59Z".
        const std::string stamp = rt.substr(0, 4) + "-" + rt.substr(4, 2) + "-" + rt.substr(6, 2) + "T" +
                                  rt.substr(9, 2) + ":" + rt.substr(11, 2) + ":" + rt.substr(13, 2) + "Z";
        CollectorUploadConfig config{
            .tos_src_bucket = v["bucket"],
            .tos_region = v["region"],
            .tos_endpoint_public = v["endpoint"],
            .credentials = {.access_key_id = v["access_key_id"],
                            .secret_access_key = v["secret_access_key"],
                            .session_token = v["session_token"],
                            .expired_time = "2030-01-01T00:00:00Z"},
        };
        const std::string body = v["body_utf8"];
        const std::string key = v["key"];
        const std::string query = v["query"];

        EXPECT_EQ(encode_object_key(key), v["encoded_key"]);
        EXPECT_EQ(tos_host(config.tos_src_bucket, config.tos_endpoint_public), v["host"]);
        EXPECT_EQ(sha256_hex(body), v["payload_hash"]);
        // The canonical request takes the raw query string, the host, the body hash, the compact
        // time and the session token. A wrong encoded key or hash from the checks above would also
        // show up here.
        const std::string creq = tos_canonical_request(v["method"].get<std::string>(), encode_object_key(key), query,
                                                       v["host"].get<std::string>(), sha256_hex(body), rt,
                                                       v["session_token"].get<std::string>());
        EXPECT_EQ(creq, v["canonical_request"]);
        EXPECT_EQ(tos_credential_scope(v["date"].get<std::string>(), v["region"].get<std::string>()),
                  v["credential_scope"]);
        // Uses the vector's scope rather than the computed one, so a scope mismatch is reported
        // only once.
        EXPECT_EQ(tos_string_to_sign(rt, v["credential_scope"].get<std::string>(), creq), v["string_to_sign"]);
        // The signing key is raw bytes; to_lower_hex makes it comparable with the vector's hex.
        EXPECT_EQ(to_lower_hex(tos_signing_key(v["secret_access_key"].get<std::string>(), v["date"].get<std::string>(),
                                               v["region"].get<std::string>())),
                  v["signing_key_hex"]);

        // A vector whose content_type is not a string means no content type header is sent.
        std::optional<std::string> content_type;
        if (v["content_type"].is_string()) content_type = v["content_type"].get<std::string>();
        // End to end: from the config, the request fields and one instant, build_signed_request
        // must reproduce the vector's URL, method, body and headers.
        auto req = build_signed_request(
            config, {.method = method_of(v["method"]), .key = key, .query = query, .body = body, .content_type = content_type},
            at(stamp));
        ASSERT_TRUE(req.has_value()) << req.error().display();
        EXPECT_EQ(req->url, v["url"]);
        EXPECT_EQ(req->method, method_of(v["method"]));
        EXPECT_EQ(req->body, body);
        EXPECT_TRUE(req->query.empty()) << "the query travels in the URL verbatim, never re-encoded";
        std::vector<api::Header> expected;
        // Each vector header is a [name, value] pair, listed in send order.
        for (const auto& h : v["headers"]) expected.push_back({h[0], h[1]});
        EXPECT_EQ(header_lines(req->headers), header_lines(expected));
    }
}

TEST(TosSigning, CanonicalRequestShape) {
    // Layout: method, the key after "/", the query line (empty here), four sorted headers, a blank
    // line, the signed header names, then the payload hash.
    const std::string creq = tos_canonical_request("PUT", "k", "", "b.e", "h", "20240101T000000Z", "t");
    EXPECT_EQ(creq,
              "PUT\n/k\n\nhost:b.e\nx-tos-content-sha256:h\nx-tos-date:20240101T000000Z\nx-tos-security-token:t\n\n"
              "host;x-tos-content-sha256;x-tos-date;x-tos-security-token\nh");
    // With a query, the only empty line is the one after the headers; never a final line feed.
    const std::string with_query = tos_canonical_request("PUT", "k", "a=1", "b.e", "h", "x", "t");
    // The token line "x-tos-security-token:t" is 22 characters long, so offset 22 from its start
    // is its line feed. The first "\n\n" must begin there; with the non-empty query "a=1", no
    // earlier pair may exist.
    EXPECT_EQ(with_query.find("\n\n"), with_query.find("x-tos-security-token:t\n") + 22);
    // find and rfind agreeing means there is exactly one blank line.
    EXPECT_EQ(with_query.find("\n\n"), with_query.rfind("\n\n"));
    EXPECT_FALSE(creq.ends_with('\n'));
}

// A secret longer than the 64-byte HMAC block is keyed by its SHA-256 digest.
TEST(TosSigning, LongSecretKeysAreHashedFirst) {
    // 65 bytes, one over the block size.
    const std::string secret(65, 's');
    const Sha256Digest digest = sha256_bytes(secret);
    // Copies the digest bytes into a string so they can be passed as a secret.
    const std::string hashed(reinterpret_cast<const char*>(digest.data()), digest.size());
    EXPECT_EQ(tos_signing_key(secret, "20240101", "cn-test"), tos_signing_key(hashed, "20240101", "cn-test"));
    // A 64-byte secret fits the block and is used as it is, so it must give a different key from
    // the 65-byte one.
    EXPECT_NE(tos_signing_key(std::string(64, 's'), "20240101", "cn-test"),
              tos_signing_key(std::string(65, 's'), "20240101", "cn-test"));
}

TEST(TosSigning, RequestTimeAndDateComeFromOneInstant) {
    auto config = config_with("b", "e.example.com");
    // Near midnight, the fraction .9 is dropped rather than rounded. Rounding would move the
    // instant to the next day, so the date header and the credential date must both still read
    // 20240501.
    auto req = build_signed_request(config, {.method = api::Method::Put, .key = "k"}, at("2024-05-01T23:59:59.9Z"));
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->headers[1].value, "20240501T235959Z");
    // The fifth header carries the credential: access key, date, region, then "tos" and "request".
    EXPECT_NE(req->headers[4].value.find("Credential=AK/20240501/cn-test/tos/request,"), std::string::npos)
        << req->headers[4].value;
}

TEST(TosSigning, UrlAndEmptyPayloads) {
    auto config = config_with("b", "e.example.com");
    const std::string empty_hash = sha256_hex("");
    const struct {
        api::Method method;
        std::string query;
        std::string url;
    } cases[] = {
        {api::Method::Post, "uploads=", "https://b.e.example.com/k?uploads="},
        {api::Method::Delete, "uploadId=u1", "https://b.e.example.com/k?uploadId=u1"},
        {api::Method::Head, "", "https://b.e.example.com/k"},
    };
    // POST, DELETE and HEAD without a body all carry the hash of the empty body. The query follows
    // a '?' in the URL, and no '?' appears when the query is empty.
    for (const auto& c : cases) {
        auto req = build_signed_request(config, {.method = c.method, .key = "k", .query = c.query}, at("2024-01-01T00:00:00Z"));
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(req->url, c.url);
        EXPECT_EQ(req->headers[2].name, "x-tos-content-sha256");
        EXPECT_EQ(req->headers[2].value, empty_hash);
        // No content type unless one is given.
        EXPECT_EQ(req->headers.size(), 5u);
    }
    // A key starting with "/" keeps both slashes.
    auto req = build_signed_request(config, {.method = api::Method::Put, .key = "/k"}, at("2024-01-01T00:00:00Z"));
    EXPECT_EQ(req->url, "https://b.e.example.com//k");
}

// Letters, digits, '-', '.', '_', '~' and '/' pass through unchanged. Every other byte, including
// each byte of a multibyte character and the embedded zero kept by the length-3 string, becomes
// %XX with uppercase hex.
TEST(TosAddressing, KeyEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b/ü.mp4", "a%20b/%C3%BC.mp4"},
        {"x~y_z-1.2/part", "x~y_z-1.2/part"},
        {"a+b=c&d?e#f%g", "a%2Bb%3Dc%26d%3Fe%23f%25g"},
        {"日", "%E6%97%A5"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
        {"", ""},
    };
    for (const auto& [key, encoded] : cases) EXPECT_EQ(encode_object_key(key), encoded) << key;
}

TEST(TosAddressing, EndpointNormalisation) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://tos.example.com/", "b.tos.example.com"},
        {"http://tos.example.com", "b.tos.example.com"},
        {"tos.example.com", "b.tos.example.com"},
        {"https://https://tos.example.com///", "b.tos.example.com"},
        {"https://http://tos.example.com", "b.tos.example.com"},
        // Only the order https, then http is stripped.
        {"http://https://tos.example.com", "b.https://tos.example.com"},
        {"tos.example.com:8443", "b.tos.example.com:8443"},
    };
    for (const auto& [endpoint, host] : cases) EXPECT_EQ(tos_host("b", endpoint), host) << endpoint;
    // Whatever scheme the endpoint names, the request goes over https.
    auto req = build_signed_request(config_with("b", "http://tos.example.com"), {.key = "k"}, at("2024-01-01T00:00:00Z"));
    EXPECT_EQ(req->url, "https://b.tos.example.com/k");
}

// Bucket characters such as '/', '@', '#', '?', ':', '\\' and whitespace, and path, user, query or
// fragment marks in an endpoint, would change the URL's host or path. Each case must fail
// check_tos_address with a Config error and also fail build_signed_request.
TEST(TosAddressing, RefusesBucketsAndEndpointsThatChangeTheUrl) {
    const struct {
        std::string bucket, endpoint, message;
    } refused[] = {
        {"evil/x", "tos.example.com", R"(storage bucket "evil/x" contains characters)"},
        {"user@evil.com#", "tos.example.com", R"(storage bucket "user@evil.com#")"},
        {"b?x", "tos.example.com", "storage bucket"},
        {"b x", "tos.example.com", "storage bucket"},
        {"b\nx", "tos.example.com", R"(storage bucket "b\nx")"},
        {"b:1", "tos.example.com", "storage bucket"},
        {"b\\x", "tos.example.com", "storage bucket"},
        {"", "tos.example.com", "storage bucket is empty"},
        {"b", "tos.example.com/evil", R"(storage endpoint "tos.example.com/evil")"},
        {"b", "evil.com#.tos.example.com", "storage endpoint"},
        {"b", "a@tos.example.com", "storage endpoint"},
        {"b", "tos.example.com?x", "storage endpoint"},
        {"b", "tos.example.com\t", "storage endpoint"},
        {"b", "https:///", "storage endpoint is empty"},
    };
    for (const auto& c : refused) {
        auto st = check_tos_address(c.bucket, c.endpoint);
        ASSERT_FALSE(st.has_value()) << c.bucket << " " << c.endpoint;
        EXPECT_EQ(st.error().kind(), AppError::Kind::Config);
        EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
        // The "b\nx" case expects the line feed written escaped, so the message stays on one line.
        EXPECT_EQ(st.error().display().find('\n'), std::string::npos);
        auto req = build_signed_request(config_with(c.bucket, c.endpoint), {.key = "k"}, at("2024-01-01T00:00:00Z"));
        EXPECT_FALSE(req.has_value());
    }
    // Dotted buckets and an endpoint with a port are accepted.
    for (const auto& [bucket, endpoint] : std::vector<std::pair<std::string, std::string>>{
             {"tavik-bucket", "https://tos-cn-beijing.volces.com/"}, {"a.b", "tos.example.com:8443"}})
        EXPECT_TRUE(check_tos_address(bucket, endpoint).has_value()) << bucket << " " << endpoint;
}

// In these cases, an optional single '+' followed by decimal digits is accepted when the value
// fits in 64 bits. 18446744073709551615 fits, and one more is refused. Signs alone, '-', leading
// spaces, trailing non-digits, an empty value and an absent header all give nullopt.
TEST(TosReplies, ContentLengthAsObjectSize) {
    const struct {
        std::optional<std::string> header;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"12", 12},
        {"+12", 12},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"12a", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"", std::nullopt},
        {" 12", std::nullopt},
        {"1\x7f", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view points into c.header, which outlives the call.
        auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        EXPECT_EQ(parse_content_length(header), c.size) << c.header.value_or("<none>");
    }
}

TEST(TosReplies, RequestIdAndItsFallback) {
    auto with = [](std::vector<api::Header> headers) {
        api::HttpResponse r;
        r.status = 200;
        r.headers = std::move(headers);
        return tos_request_id(r);
    };
    // When both names are present, x-tos-request-id is preferred, and header names match
    // regardless of case; "-" means neither header gave a usable value.
    EXPECT_EQ(with({{"X-Tos-Request-Id", "abc"}, {"x-tos-requestid", "def"}}), "abc");
    EXPECT_EQ(with({{"x-tos-requestid", "def"}}), "def");
    EXPECT_EQ(with({}), "-");
    // Tab and space count as readable inside a value.
    EXPECT_EQ(with({{"x-tos-request-id", "a\tb c"}}), "a\tb c");
    // An unreadable first header does not fall back to the second.
    EXPECT_EQ(with({{"x-tos-request-id", "a\x01"}, {"x-tos-requestid", "def"}}), "-");
    // Valid UTF-8 outside ASCII is still treated as unreadable.
    EXPECT_EQ(with({{"x-tos-request-id", "caf\xc3\xa9"}}), "-");
}

TEST(TosReplies, CheckedStatusesAndErrorTexts) {
    // check_tos_response passes any 2xx status through with its body. Any other status becomes an
    // Upload error reading "upload failed: <operation>: HTTP <status> <reason> <body start>".
    auto checked = [](int status, std::string body, std::optional<std::string> body_error = std::nullopt) {
        api::HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        r.body_error = std::move(body_error);
        return check_tos_response(std::move(r), "put_object a/b.mp4");
    };
    for (int ok : {200, 201, 204, 299}) {
        auto r = checked(ok, "kept");
        ASSERT_TRUE(r.has_value()) << ok;
        EXPECT_EQ(r->body, "kept");
    }
    const std::string long_body = std::string(290, 'x') + std::string(210, 'y');
    // 3xx statuses are failures too, and an unknown status gets "<unknown status code>". A
    // body_error drops the body, leaving the text ending in a space. Only 300 characters are kept:
    // for long_body that is 290 x and 10 y, and 299 z plus "ü" makes 300 characters, so the "!" is
    // cut.
    const struct {
        int status;
        std::string body;
        std::optional<std::string> body_error;
        std::string text;
    } failures[] = {
        {403, long_body, std::nullopt, "upload failed: put_object a/b.mp4: HTTP 403 Forbidden " + long_body.substr(0, 300)},
        {301, "", std::nullopt, "upload failed: put_object a/b.mp4: HTTP 301 Moved Permanently "},
        {304, "", std::nullopt, "upload failed: put_object a/b.mp4: HTTP 304 Not Modified "},
        {404, "x", "connection reset", "upload failed: put_object a/b.mp4: HTTP 404 Not Found "},
        {599, "", std::nullopt, "upload failed: put_object a/b.mp4: HTTP 599 <unknown status code> "},
        // Characters, not bytes, and invalid UTF-8 replaced.
        {500, std::string(299, 'z') + "ü!", std::nullopt,
         "upload failed: put_object a/b.mp4: HTTP 500 Internal Server Error " + std::string(299, 'z') + "ü"},
        {400, "bad \xff", std::nullopt, "upload failed: put_object a/b.mp4: HTTP 400 Bad Request bad \xef\xbf\xbd"},
    };
    for (const auto& f : failures) {
        auto r = checked(f.status, f.body, f.body_error);
        ASSERT_FALSE(r.has_value()) << f.status;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Upload);
        EXPECT_EQ(r.error().display(), f.text);
    }
}

// ETags are written with JSON escaping of quotes and backslashes, and parts stay in the order
// given. An empty list gives an empty Parts array.
TEST(TosMultipartBodies, CompletionBodyAndUploadIds) {
    EXPECT_EQ(build_complete_parts({{1, "\"e1\""}, {2, "e\\2"}}),
              R"({"Parts":[{"ETag":"\"e1\"","PartNumber":1},{"ETag":"e\\2","PartNumber":2}]})");
    EXPECT_EQ(build_complete_parts({}), R"({"Parts":[]})");

    // A JSON string member named exactly "UploadId" is used first, and an empty value stays ""
    // rather than nullopt. Otherwise the text between the first <UploadId> and its closing tag is
    // returned untrimmed, and an unclosed or missing element gives nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"Bucket":"b","UploadId":"abc"})", "abc"},
        {R"({"UploadId":""})", ""},
        {R"(<?xml version="1.0"?><R><UploadId> u-1 </UploadId></R>)", " u-1 "},
        // JSON without a string member: the element search still runs over the text.
        {R"({"UploadId":5,"x":"<UploadId>z</UploadId>"})", "z"},
        {"<UploadId>a</UploadId><UploadId>b</UploadId>", "a"},
        {"<UploadId>open only", std::nullopt},
        {R"({"uploadId":"lower"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, id] : cases) EXPECT_EQ(parse_upload_id(body), id) << body;
}
