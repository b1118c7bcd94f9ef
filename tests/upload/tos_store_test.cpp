// The object-storage client against the stand-in store over TLS, whose independent verifier
// rebuilds and checks the signature of every request it receives.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/standin.hpp"
#include "upload/tos_client.hpp"

using namespace tavik;
using namespace tavik::upload;
using tavik::testing::StandIn;

namespace {

// Bucket of the default storage configuration. object() matches on it as well as on the key,
// because the archive configuration stores the same key names in a bucket of its own.
constexpr const char* kBucket = "tavik-test-bucket";

class TosStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        // Reset runs before sign_in. The request counts that expect_all_verified and
        // store_requests check are then only this test's own.
        standin.reset();
        standin.sign_in(*auth);
    }

    void put(const std::string& key, std::string body, std::string content_type) {
        // Failure here is non-fatal, so a test goes on to its later checks. The streamed error()
        // is evaluated only when the expectation fails, so it is never called on a value.
        auto st = tos.put_object(key, std::move(body), std::move(content_type));
        EXPECT_TRUE(st.has_value()) << st.error().display();
    }

    // Every request the store received passed its signature and payload checks (a missing
    // object or upload is the operation's answer, given after those checks).
    void expect_all_verified(std::size_t count) {
        // The count is exact, so a retried or extra request fails the test even if every request
        // verified.
        auto log = standin.store_requests();
        EXPECT_EQ(log.size(), count);
        for (const auto& e : log)
            EXPECT_TRUE(e["error_code"].is_null() || e["error_code"] == "NoSuchKey" || e["error_code"] == "NoSuchUpload")
                << e.dump();
    }

    nlohmann::json object(const std::string& bucket, const std::string& key) {
        // A linear scan of the store's object list. If no entry matches, the loop ends and JSON
        // null is returned, which callers test with is_null().
        for (const auto& o : standin.control(api::Method::Get, "/__control/store/objects"))
            if (o["bucket"] == bucket && o["key"] == key) return o;
        return nullptr;
    }

    // Declared first because members are initialised in declaration order, and tos below reads
    // standin.backend and standin.client().
    StandIn& standin = StandIn::get();
    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    // Built with the fixture, before SetUp signs in. It holds the same shared_ptr as auth, so it
    // sees the credentials that sign_in stores.
    TosClient tos{standin.backend, standin.client(), auth};
};

}  // namespace

TEST_F(TosStoreTest, PutThenHeadPresentAndAbsent) {
    // The space, the non-ASCII letter and the '#' must all survive the path encoding. The store
    // has to record the key exactly as written, not percent-encoded and not cut at '#'.
    const std::string key = "raw/a b/ü #1.mp4";
    put(key, "hello tavik\n", "video/mp4");
    auto stored = object(kBucket, key);
    ASSERT_FALSE(stored.is_null()) << "no object under the decoded key";
    // "hello tavik\n" is 5 + 1 + 5 + 1 = 12 bytes.
    EXPECT_EQ(stored["size"], 12);
    EXPECT_EQ(stored["sha256"], sha256_hex("hello tavik\n"));
    EXPECT_EQ(stored["content_type"], "video/mp4");

    auto size = tos.head_object(key);
    ASSERT_TRUE(size.has_value()) << size.error().display();
    EXPECT_EQ(*size, std::optional<std::uint64_t>(12));
    // A missing object is a successful call with nullopt, not an error. Only replies other than
    // 404 fail, as a later test shows.
    auto absent = tos.head_object("raw/missing.mp4");
    ASSERT_TRUE(absent.has_value()) << absent.error().display();
    EXPECT_EQ(*absent, std::nullopt);

    // An empty object is present with length 0.
    put("raw/empty.json", "", "application/json");
    // An empty object yields optional(0), which is distinct from the nullopt of an absent one.
    EXPECT_EQ(tos.head_object("raw/empty.json").value(), std::optional<std::uint64_t>(0));
    // The five requests are: put, head present, head missing (its NoSuchKey is allowed), put
    // empty, head empty.
    expect_all_verified(5);

    // The wire form: the request's own headers in their order, no Expect, no content type
    // unless one is given, and no body on a HEAD.
    const std::vector<std::string> own = {"host", "x-tos-date", "x-tos-content-sha256", "x-tos-security-token",
                                          "authorization", "content-type"};
    // Keeps only the names listed in `own`, in arrival order, so any headers the HTTP stack adds
    // do not affect the comparison. Names are lowercased first because header names are
    // case-insensitive.
    auto names = [&](const nlohmann::json& entry) {
        std::vector<std::string> out;
        for (const auto& h : entry["headers"]) {
            std::string name = h[0];
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Checked on every header, whether or not it is in `own`.
            EXPECT_NE(name, "expect");
            if (std::ranges::find(own, name) != own.end()) out.push_back(name);
        }
        return out;
    };
    EXPECT_EQ(names(standin.store_requests("put_object")[0]), own);
    auto heads = standin.store_requests("head_object");
    ASSERT_EQ(heads.size(), 3u);
    // The first HEAD carries every name in `own` except the last, content-type.
    EXPECT_EQ(names(heads[0]), std::vector<std::string>(own.begin(), own.end() - 1));
    EXPECT_EQ(heads[0]["body_size"], 0);
}

TEST_F(TosStoreTest, MultipartUploadInThreeParts) {
    const std::string key = "raw/KSX_A1/part1/left.mp4";
    auto upload_id = tos.create_multipart_upload(key, "video/mp4");
    ASSERT_TRUE(upload_id.has_value()) << upload_id.error().display();

    // The two 70,000-byte parts plus the 4-byte "tail" make the 140,004 bytes that the HEAD
    // expects.
    const std::string parts[] = {std::string(70'000, 'a'), std::string(70'000, 'b'), "tail"};
    std::vector<CompletedPart> done(3);
    // Sent out of order; the completion lists them ascending.
    for (std::uint32_t n : {2u, 1u, 3u}) {
        // Part n goes into slot n-1, so `done` ends up ascending whatever order the parts were
        // sent in.
        auto etag = tos.upload_part(key, *upload_id, n, parts[n - 1]);
        ASSERT_TRUE(etag.has_value()) << etag.error().display();
        done[n - 1] = {n, *etag};
    }
    // The content type given at create is kept on the completed object, as checked below.
    auto completed = tos.complete_multipart_upload(key, *upload_id, done);
    ASSERT_TRUE(completed.has_value()) << completed.error().display();

    EXPECT_EQ(tos.head_object(key).value(), std::optional<std::uint64_t>(140'004));
    auto stored = object(kBucket, key);
    EXPECT_EQ(stored["sha256"], sha256_hex(parts[0] + parts[1] + parts[2]));
    EXPECT_EQ(stored["content_type"], "video/mp4");
    EXPECT_TRUE(standin.control(api::Method::Get, "/__control/store/uploads").empty());
    // The six requests are create, three parts, complete and head.
    expect_all_verified(6);
}

TEST_F(TosStoreTest, AbortDropsTheUpload) {
    const std::string key = "raw/aborted.bin";
    auto upload_id = tos.create_multipart_upload(key, "application/octet-stream");
    ASSERT_TRUE(upload_id.has_value());
    ASSERT_TRUE(tos.upload_part(key, *upload_id, 1, "part").has_value());
    ASSERT_EQ(standin.control(api::Method::Get, "/__control/store/uploads").size(), 1u);

    tos.abort_multipart_upload(key, *upload_id);
    EXPECT_TRUE(standin.control(api::Method::Get, "/__control/store/uploads").empty());
    EXPECT_TRUE(object(kBucket, key).is_null());
    EXPECT_EQ(standin.store_requests("abort_multipart_upload")[0]["status"], 204);
    // Aborting again meets a 404, which is ignored.
    tos.abort_multipart_upload(key, *upload_id);
    // The four requests are create, part and two aborts. The second abort's NoSuchUpload passes
    // the check.
    expect_all_verified(4);
}

TEST_F(TosStoreTest, OperationFailuresCarryTheirLabels) {
    const std::string key = "raw/f.bin";
    // The XML reply format set here stays in force for the rest of this test, which is why the 500
    // body below begins with "<?xml".
    standin.control(api::Method::Post, "/__control/store/config", {{"reply_format", "xml"}});
    auto upload_id = tos.create_multipart_upload(key, "application/octet-stream");
    ASSERT_TRUE(upload_id.has_value()) << "the XML form names the upload id too";

    standin.store_fault({{"op", "create_multipart_upload"}, {"status", 200}, {"body", std::string(250, 'q')}});
    auto no_id = tos.create_multipart_upload(key, "application/octet-stream");
    ASSERT_FALSE(no_id.has_value());
    // The 250-character body is cut to its first 200 characters in the error text.
    EXPECT_EQ(no_id.error().display(),
              "upload failed: create_multipart_upload raw/f.bin: no UploadId in response: " + std::string(200, 'q'));

    standin.store_fault({{"op", "upload_part"}, {"omit_etag", true}});
    auto no_etag = tos.upload_part(key, *upload_id, 1, "p");
    ASSERT_FALSE(no_etag.has_value());
    // Part operations are labelled key#partNumber.
    EXPECT_EQ(no_etag.error().display(), "upload failed: upload_part raw/f.bin#1: missing ETag");

    standin.store_fault({{"op", "upload_part"}, {"status", 503}, {"body", "slow down"}});
    auto refused = tos.upload_part(key, *upload_id, 2, "p");
    ASSERT_FALSE(refused.has_value());
    // The reply body follows the status code and reason phrase, separated by a space.
    EXPECT_EQ(refused.error().display(), "upload failed: upload_part raw/f.bin#2: HTTP 503 Service Unavailable slow down");

    // The store refuses a completion naming an ETag it did not give.
    auto wrong = tos.complete_multipart_upload(key, *upload_id, {{1, "\"nope\""}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().display().starts_with("upload failed: complete_multipart_upload raw/f.bin: HTTP 400 Bad Request "))
        << wrong.error().display();

    standin.store_fault({{"op", "put_object"}, {"status", 500}});
    auto put = tos.put_object(key, "x", "application/octet-stream");
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(put.error().display().starts_with("upload failed: put_object raw/f.bin: HTTP 500 Internal Server Error <?xml"))
        << put.error().display();
}

// Proves the verifier checks: the same request with a wrong secret, or with a body other than
// the one signed, is refused.
TEST_F(TosStoreTest, TheStoreRefusesAWrongSecretAndAnUnsignedBody) {
    // The credentials come from the client's own upload configuration, so the good request is
    // signed as the client would sign it.
    auto config = tos.get_collector_upload_config();
    ASSERT_TRUE(config.has_value());
    api::HttpClient http = standin.client();

    auto good = build_signed_request(*config, {.method = api::Method::Put, .key = "raw/k.bin", .body = "signed"},
                                     utc_now());
    ASSERT_TRUE(good.has_value());
    // Copied before `good` is moved into send below. The body is replaced after signing, so only
    // the payload hash no longer matches.
    auto swapped = *good;
    swapped.body = "other";
    auto wrong = *config;
    // Only the secret differs, so the refusal comes from the signature check alone.
    wrong.credentials.secret_access_key += "x";
    auto forged = build_signed_request(wrong, {.method = api::Method::Put, .key = "raw/k.bin", .body = "signed"},
                                       utc_now());

    auto refused = http.send(std::move(*forged));
    ASSERT_TRUE(refused.has_value()) << refused.error().display();
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(nlohmann::json::parse(refused->body)["Code"], "SignatureDoesNotMatch");
    // check_tos_response turns the 403 into the labelled error and keeps the store's JSON body
    // after the status line.
    auto checked = check_tos_response(std::move(*refused), "put_object raw/k.bin");
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().display().starts_with(
        R"(upload failed: put_object raw/k.bin: HTTP 403 Forbidden {"Code": "SignatureDoesNotMatch")"))
        << checked.error().display();

    auto mismatch = http.send(std::move(swapped));
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(mismatch->status, 400);
    EXPECT_EQ(nlohmann::json::parse(mismatch->body)["Code"], "ContentSHA256Mismatch");

    // Sent last, after both refusals, to show that the same signed request is accepted when
    // nothing in it was changed.
    auto accepted = http.send(std::move(*good));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200) << accepted->body;
}

TEST_F(TosStoreTest, AnEndpointWithSchemeAndSlashIsNormalised) {
    // The second configuration names its endpoint as "https://<endpoint>/".
    tos.select_storage_config("cfg-archive");
    // After select_storage_config the put goes to cfg-archive's bucket. The host it reaches is
    // bucket.endpoint, with the scheme and trailing slash gone.
    put("k.txt", "x", "text/plain");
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
    // A refused send still has a value, because the HTTP exchange itself succeeded.
    // check_tos_response is what turns the status into an error.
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
    // The error text ends with a space after the reason phrase because this reply has an empty
    // body.
    EXPECT_EQ(head.error().display(), "upload failed: head_object raw/h.bin: HTTP 403 Forbidden ");

    // A dropped connection fails the put; it is sent once.
    std::size_t puts_before = standin.store_requests().size();
    // The log grows by exactly one, which shows the put is not retried after the dropped
    // connection.
    standin.store_fault({{"op", "put_object"}, {"drop", true}});
    auto dropped = tos.send_signed_request(api::Method::Put, "raw/d.bin", "", "data");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(standin.store_requests().size(), puts_before + 1);

    // A session token the HTTP client cannot send is a failed exchange; nothing goes out.
    std::size_t before = standin.store_requests().size();
    auto bad_token = *config;
    // A newline cannot appear in a header value, so the client's send rejects the request and the
    // store logs nothing.
    bad_token.credentials.session_token = "a\nb";
    auto req = build_signed_request(bad_token, {.method = api::Method::Put, .key = "k"}, utc_now());
    ASSERT_TRUE(req.has_value());
    auto sent = standin.client().send(std::move(*req));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(standin.store_requests().size(), before);
}

// A part whose reply trickles in keeps bytes moving, so the stall limit never ends it; the speed
// floor does, and the same part at speed passes it.
TEST_F(TosStoreTest, ATricklingPartFailsAtTheSpeedFloor) {
    // Uses the real clock because the speed floor is measured over one second of wall time. The 60
    // s stall limit is far longer than the test takes.
    TosClient floored{standin.backend, standin.client(), auth, real_clock(),
                      {.stall_timeout = std::chrono::seconds(60),
                       .speed_floor = {.bytes_per_second = 1024, .window = std::chrono::milliseconds(1000)}}};
    const std::string key = "raw/trickle.bin";
    auto upload_id = floored.create_multipart_upload(key, "application/octet-stream");
    ASSERT_TRUE(upload_id.has_value()) << upload_id.error().display();
    standin.store_fault(
        {{"op", "upload_part"}, {"part_number", 1}, {"status", 200}, {"body", std::string(100, 't')}, {"trickle_ms", 100}});
    auto trickled = floored.upload_part(key, *upload_id, 1, std::string(4096, 'p'));
    ASSERT_FALSE(trickled.has_value());
    EXPECT_EQ(trickled.error().kind(), AppError::Kind::Network);
    // The window of 1000 ms appears in the message as "1 s".
    EXPECT_EQ(trickled.error().text(), "transfer too slow: under 1024 bytes/s for 1 s");

    // The same part number sent again, this time without a trickling reply, passes the floor.
    auto fast = floored.upload_part(key, *upload_id, 1, std::string(4096, 'p'));
    EXPECT_TRUE(fast.has_value()) << fast.error().display();
}

TEST_F(TosStoreTest, ABucketThatWouldChangeTheUrlIsRefusedBeforeSending) {
    // Replaces the storage configurations with a single default one. Its bucket, placed before the
    // endpoint in the host name, would put text into the URL's path and query.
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
    // An empty log shows the configuration is rejected before any connection is made.
    EXPECT_TRUE(standin.store_requests().empty());
}

// The length a HEAD reply states, as it arrives on the wire: one leading "+" is allowed, anything
// else that is not a plain number counts as no object, the same as a 404.
TEST_F(TosStoreTest, HeadReadsTheStatedLengthOffTheWire) {
    // The object really is 12 bytes long. Each case overrides only the Content-Length header of
    // one HEAD reply, so the result comes from parsing that header alone.
    const std::string key = "raw/len.bin";
    put(key, std::string(12, 'x'), "application/octet-stream");
    const struct {
        nlohmann::json content_length;  // null: header left out
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"12", 12}, {"+12", 12}, {"12a", std::nullopt}, {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        standin.store_fault({{"op", "head_object"}, {"headers", {{"Content-Length", c.content_length}}}});
        auto size = tos.head_object(key);
        ASSERT_TRUE(size.has_value()) << c.content_length.dump() << ": " << size.error().display();
        EXPECT_EQ(*size, c.size) << c.content_length.dump();
    }
}

// What the transfer reads back from a part reply: the ETag exactly as sent, an empty one
// included; one that is not printable ASCII counts as missing.
TEST_F(TosStoreTest, PartETagsAsReceived) {
    // Each case uses the next part number, so n appears in the expected error label.
    const std::string key = "raw/etag.bin";
    auto upload_id = tos.create_multipart_upload(key, "application/octet-stream");
    ASSERT_TRUE(upload_id.has_value()) << upload_id.error().display();
    const struct {
        std::string etag;
        std::optional<std::string> read;
    } cases[] = {
        {"\"quoted\"", "\"quoted\""},
        {"W/\"a b\"", "W/\"a b\""},
        {"", ""},
        {"caf\u00e9", std::nullopt},  // sent as the Latin-1 byte 0xE9
    };
    // Starts at 0 and is incremented before use, so the part numbers run from 1 to 4.
    std::uint32_t n = 0;
    for (const auto& c : cases) {
        ++n;
        standin.store_fault({{"op", "upload_part"}, {"headers", {{"ETag", c.etag}}}});
        auto etag = tos.upload_part(key, *upload_id, n, "p");
        if (c.read) {
            ASSERT_TRUE(etag.has_value()) << c.etag << ": " << etag.error().display();
            EXPECT_EQ(*etag, *c.read);
        } else {
            ASSERT_FALSE(etag.has_value()) << c.etag;
            EXPECT_EQ(etag.error().display(), fmt::format("upload failed: upload_part raw/etag.bin#{}: missing ETag", n));
        }
    }
}

// Content types as the transfer sends them: the file's on put and create, JSON on the
// completion, none on a part or an abort.
TEST_F(TosStoreTest, ContentTypesOfTheObjectOperations) {
    const std::string key = "raw/types.csv";
    // Run in order: put, create, one part, complete, then abort on the upload that has already
    // been completed. This gives exactly one logged request per operation.
    put(key, "a,b\n", "text/csv");
    auto upload_id = tos.create_multipart_upload(key, "text/csv");
    ASSERT_TRUE(upload_id.has_value());
    auto etag = tos.upload_part(key, *upload_id, 1, "a,b\n");
    ASSERT_TRUE(etag.has_value());
    ASSERT_TRUE(tos.complete_multipart_upload(key, *upload_id, {{1, *etag}}).has_value());
    tos.abort_multipart_upload(key, *upload_id);

    // A null entry means the request carried no content type.
    const std::pair<std::string, nlohmann::json> expected[] = {
        {"put_object", "text/csv"},
        {"create_multipart_upload", "text/csv"},
        {"upload_part", nullptr},
        {"complete_multipart_upload", "application/json"},
        {"abort_multipart_upload", nullptr},
    };
    for (const auto& [op, type] : expected) {
        auto log = standin.store_requests(op);
        ASSERT_EQ(log.size(), 1u) << op;
        EXPECT_EQ(log[0]["content_type"], type) << op;
    }
    // The completion names its upload only through this query string.
    EXPECT_EQ(standin.store_requests("complete_multipart_upload")[0]["query"], "uploadId=" + *upload_id);
}
