// The object-storage client against the stand-in store over TLS, whose independent verifier
// rebuilds and checks the signature of every request it receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "upload/tos_client.hpp"
#include "upload/tos_standin.hpp"

using namespace tavik;
using namespace tavik::upload;
using tavik::testing::StandIn;

namespace {

constexpr const char* kBucket = "tavik-test-bucket";

class TosStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        standin.reset();
        standin.sign_in(*auth);
    }

    // The response when its status is 2xx; fails the test otherwise.
    api::HttpResponse send_ok(api::Method method, const std::string& key, const std::string& query, std::string body,
                              std::optional<std::string> content_type = std::nullopt) {
        auto r = tos.send_signed_request(method, key, query, std::move(body), std::move(content_type));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        if (!r) return {};
        auto checked = check_tos_response(std::move(*r), key);
        EXPECT_TRUE(checked.has_value()) << checked.error().display();
        return checked ? std::move(*checked) : api::HttpResponse{};
    }

    // Every request the store received passed its signature and payload checks.
    void expect_all_verified(std::size_t count) {
        auto log = standin.store_requests();
        EXPECT_EQ(log.size(), count);
        for (const auto& e : log)
            EXPECT_TRUE(e["error_code"].is_null() || e["error_code"] == "NoSuchKey") << e.dump();
    }

    nlohmann::json object(const std::string& bucket, const std::string& key) {
        for (const auto& o : standin.control(api::Method::Get, "/__control/store/objects"))
            if (o["bucket"] == bucket && o["key"] == key) return o;
        return nullptr;
    }

    StandIn& standin = StandIn::get();
    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    TosClient tos{standin.backend, standin.client(), auth};
};

}  // namespace

TEST_F(TosStoreTest, PutThenHeadPresentAndAbsent) {
    const std::string key = "raw/a b/ü #1.mp4";
    send_ok(api::Method::Put, key, "", "hello tavik\n", "video/mp4");
    auto stored = object(kBucket, key);
    ASSERT_FALSE(stored.is_null()) << "no object under the decoded key";
    EXPECT_EQ(stored["size"], 12);
    EXPECT_EQ(stored["sha256"], sha256_hex("hello tavik\n"));
    EXPECT_EQ(stored["content_type"], "video/mp4");

    auto size = tos.head_object(key);
    ASSERT_TRUE(size.has_value()) << size.error().display();
    EXPECT_EQ(*size, std::optional<std::uint64_t>(12));
    auto absent = tos.head_object("raw/missing.mp4");
    ASSERT_TRUE(absent.has_value()) << absent.error().display();
    EXPECT_EQ(*absent, std::nullopt);

    // An empty object is present with length 0.
    send_ok(api::Method::Put, "raw/empty.json", "", "", "application/json");
    EXPECT_EQ(tos.head_object("raw/empty.json").value(), std::optional<std::uint64_t>(0));
    expect_all_verified(5);

    // The wire form: the request's own headers in their order, no Expect, no content type
    // unless one is given, and no body on a HEAD.
    const std::vector<std::string> own = {"host", "x-tos-date", "x-tos-content-sha256", "x-tos-security-token",
                                          "authorization", "content-type"};
    auto names = [&](const nlohmann::json& entry) {
        std::vector<std::string> out;
        for (const auto& h : entry["headers"]) {
            std::string name = h[0];
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_NE(name, "expect");
            if (std::ranges::find(own, name) != own.end()) out.push_back(name);
        }
        return out;
    };
    EXPECT_EQ(names(standin.store_requests("put_object")[0]), own);
    auto heads = standin.store_requests("head_object");
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(names(heads[0]), std::vector<std::string>(own.begin(), own.end() - 1));
    EXPECT_EQ(heads[0]["body_size"], 0);
}

TEST_F(TosStoreTest, MultipartUploadInThreeParts) {
    const std::string key = "raw/KSX_A1/part1/left.mp4";
    auto created = send_ok(api::Method::Post, key, "uploads=", "", "video/mp4");
    auto reply = nlohmann::json::parse(created.body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply["UploadId"].is_string()) << created.body;
    const std::string upload_id = reply["UploadId"];

    const std::string parts[] = {std::string(70'000, 'a'), std::string(70'000, 'b'), "tail"};
    std::map<int, std::string> etags;
    // Sent out of order; the completion lists them ascending.
    for (int n : {2, 1, 3}) {
        auto part = send_ok(api::Method::Put, key, fmt::format("partNumber={}&uploadId={}", n, upload_id), parts[n - 1]);
        auto etag = part.header("ETag");
        ASSERT_TRUE(etag.has_value());
        etags[n] = *etag;
    }
    nlohmann::ordered_json complete{{"Parts", nlohmann::ordered_json::array()}};
    for (const auto& [n, etag] : etags) complete["Parts"].push_back({{"ETag", etag}, {"PartNumber", n}});
    send_ok(api::Method::Post, key, "uploadId=" + upload_id, complete.dump(), "application/json");

    EXPECT_EQ(tos.head_object(key).value(), std::optional<std::uint64_t>(140'004));
    EXPECT_EQ(object(kBucket, key)["sha256"], sha256_hex(parts[0] + parts[1] + parts[2]));
    EXPECT_TRUE(standin.control(api::Method::Get, "/__control/store/uploads").empty());
    expect_all_verified(6);
}

TEST_F(TosStoreTest, AbortDropsTheUpload) {
    const std::string key = "raw/aborted.bin";
    auto created = send_ok(api::Method::Post, key, "uploads=", "", "application/octet-stream");
    const std::string upload_id = nlohmann::json::parse(created.body)["UploadId"];
    send_ok(api::Method::Put, key, "partNumber=1&uploadId=" + upload_id, "part");
    ASSERT_EQ(standin.control(api::Method::Get, "/__control/store/uploads").size(), 1u);

    auto aborted = tos.send_signed_request(api::Method::Delete, key, "uploadId=" + upload_id, "");
    ASSERT_TRUE(aborted.has_value()) << aborted.error().display();
    EXPECT_EQ(aborted->status, 204);
    EXPECT_TRUE(standin.control(api::Method::Get, "/__control/store/uploads").empty());
    EXPECT_TRUE(object(kBucket, key).is_null());
    expect_all_verified(3);
}

// Proves the verifier checks: the same request with a wrong secret, or with a body other than
// the one signed, is refused.
TEST_F(TosStoreTest, TheStoreRefusesAWrongSecretAndAnUnsignedBody) {
    auto config = tos.get_collector_upload_config();
    ASSERT_TRUE(config.has_value());
    api::HttpClient http = standin.client();

    auto good = build_signed_request(*config, {.method = api::Method::Put, .key = "raw/k.bin", .body = "signed"},
                                     utc_now());
    ASSERT_TRUE(good.has_value());
    auto swapped = *good;
    swapped.body = "other";
    auto wrong = *config;
    wrong.credentials.secret_access_key += "x";
    auto forged = build_signed_request(wrong, {.method = api::Method::Put, .key = "raw/k.bin", .body = "signed"},
                                       utc_now());

    auto refused = http.send(std::move(*forged));
    ASSERT_TRUE(refused.has_value()) << refused.error().display();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(nlohmann::json::parse(refused->body)["Code"], "SignatureDoesNotMatch");
    auto checked = check_tos_response(std::move(*refused), "put_object raw/k.bin");
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().display().starts_with(
        R"(upload failed: put_object raw/k.bin: HTTP 403 Forbidden {"Code": "SignatureDoesNotMatch")"))
        << checked.error().display();

    auto mismatch = http.send(std::move(swapped));
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(mismatch->status, 400);
    EXPECT_EQ(nlohmann::json::parse(mismatch->body)["Code"], "ContentSHA256Mismatch");

    auto accepted = http.send(std::move(*good));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200) << accepted->body;
}

TEST_F(TosStoreTest, AnEndpointWithSchemeAndSlashIsNormalised) {
    // The second configuration names its endpoint as "https://<endpoint>/".
    tos.select_storage_config("cfg-archive");
    send_ok(api::Method::Put, "k.txt", "", "x", "text/plain");
    auto log = standin.store_requests("put_object");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["host"], "tavik-archive-bucket." + standin.endpoint);
    EXPECT_FALSE(object("tavik-archive-bucket", "k.txt").is_null());
}

TEST_F(TosStoreTest, ErrorRepliesAndFailedExchanges) {
    auto config = tos.get_collector_upload_config();
    ASSERT_TRUE(config.has_value());
    const std::string token = config->credentials.session_token;

    // A refusal echoing the canonical request: the session token must not reach the error text.
    standin.store_fault({{"op", "put_object"},
                         {"status", 403},
                         {"body", "SignatureDoesNotMatch x-tos-security-token:" + token + " end"}});
    auto put = tos.send_signed_request(api::Method::Put, "raw/p.bin", "", "data");
    ASSERT_TRUE(put.has_value());
    auto failed = check_tos_response(std::move(*put), "put_object raw/p.bin");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "upload failed: put_object raw/p.bin: HTTP 403 Forbidden SignatureDoesNotMatch "
              "x-tos-security-token:redacted end");

    // A HEAD reply other than 404 fails with the label and the status alone.
    standin.store_fault({{"op", "head_object"}, {"status", 403}});
    auto head = tos.head_object("raw/h.bin");
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().display(), "upload failed: head_object raw/h.bin: HTTP 403 Forbidden ");

    // Twice: libcurl resends once by itself when a reused connection turns out to be closed.
    standin.store_fault({{"op", "put_object"}, {"drop", true}, {"times", 2}});
    auto dropped = tos.send_signed_request(api::Method::Put, "raw/d.bin", "", "data");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), AppError::Kind::Network);

    // A session token the HTTP client cannot send is a failed exchange; nothing goes out.
    std::size_t before = standin.store_requests().size();
    auto bad_token = *config;
    bad_token.credentials.session_token = "a\nb";
    auto req = build_signed_request(bad_token, {.method = api::Method::Put, .key = "k"}, utc_now());
    ASSERT_TRUE(req.has_value());
    auto sent = standin.client().send(std::move(*req));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(standin.store_requests().size(), before);
}

TEST_F(TosStoreTest, ABucketThatWouldChangeTheUrlIsRefusedBeforeSending) {
    standin.configure({{"storage_configs",
                        {{{"config_id", "evil"},
                          {"is_default", true},
                          {"tos_src_bucket", "evil.example.com/x?"},
                          {"tos_src_bucket_prefix", ""},
                          {"tos_region", standin.region},
                          {"tos_endpoint_public", standin.endpoint}}}}});
    auto r = tos.send_signed_request(api::Method::Put, "k", "", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(r.error().display(),
              R"(invalid configuration: storage bucket "evil.example.com/x?" contains characters that are not allowed in a host name)");
    EXPECT_TRUE(standin.store_requests().empty());
}
