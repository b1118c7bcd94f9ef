/*
 * Tests how a session quality check becomes a platform local-evaluate call. build_local_evaluate
 * turns a SessionCheck and the list of uploaded part names into a LocalEvaluateRequest, and its
 * compact JSON is compared byte for byte with golden strings. send_local_evaluate then sends that
 * body as a PUT with a bearer token taken from an AuthStore. The sending fixture sets up file
 * logging, an in-memory credential store and one HTTP client, and each case runs against a
 * ScriptedServer that replays canned replies and records the raw requests. Log lines are read back
 * after a flush, so the tests can check their levels and text and that the token never appears in
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "api/scripted_server.hpp"
#include "auth/store.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "qc/platform.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::qc;
using tavik::testing::http_reply;
using tavik::testing::ScriptedServer;

namespace {

// The body is compact, so the golden strings fix both the key order and which keys to_json leaves
// out.
std::string body_of(const LocalEvaluateRequest& r) { return json::dump_compact(r.to_json()); }

// Makes a part where every check passes: 200 frames on each eye, no gaps and a 33.334 ms worst
// gap. The golden body expects these numbers back exactly.
PartCheck passed_part(std::string name) {
    return PartCheck{.part = std::move(name),
                     .path = "/s/" + name,
                     .passed = true,
                     .duration_sec = 6.633,
                     .left_frame_count = 200,
                     .right_frame_count = 200,
                     .left_gap_count = 0,
                     .right_gap_count = 0,
                     .max_gap_ms = 33.334,
                     .start_skew_ms = 0.1};
}

// Everything a session can get wrong at once: session files missing, a bad calibration file,
// twelve unsafe files, and two parts sharing codes.
SessionCheck failing_session() {
    SessionCheck s{.path = "/mnt/d/all_raw_data/task_7/KSX_1", .name = "KSX_1"};
    s.missing_files = {"calibration/cam.yaml", "calibration/extra.yaml"};
    s.invalid_files = {{"calibration/imu.yaml", "缺少字段 T_imu_cam"}};
    // There are twelve unsafe files, two more than the detail line lists, so the golden body shows
    // the list cut off after u9 with a total count of 12.
    for (int i = 0; i < 12; ++i) s.unsafe_files.push_back({"u" + std::to_string(i), "r"});
    using C = QcFailureCode;
    // FRAME_GAP_EXCEEDED appears twice. The part's bad_reasons keep the duplicate, while the
    // session-level list names each code only once.
    PartCheck p1{.part = "part0001",
                 .failures = {C::FRAME_GAP_EXCEEDED, C::MISSING_FILES, C::FRAME_GAP_EXCEEDED, C::CALIBRATION_INVALID,
                              C::UNSAFE_FILE},
                 .detail = "左目帧间隔超限, 右目帧间隔超限",
                 .duration_sec = 6.5,
                 .left_frame_count = 195,
                 .right_frame_count = 196,
                 .left_gap_count = 3,
                 .right_gap_count = 1,
                 .max_gap_ms = 68.25,
                 .missing_files = {"part0001/imu.csv"}};
    // part0002 has codes but no detail and no measurements. It adds no line to the session detail,
    // and its JSON carries no bad_reason_detail and no numeric fields.
    PartCheck p2{.part = "part0002",
                 .failures = {C::MISSING_FILES, C::EYE_FRAME_MISMATCH, C::CALIBRATION_INVALID, C::UNSAFE_FILE}};
    s.parts = {p1, p2};
    // The check time is set, but it never appears in the request body.
    s.checked_at = 1700000000;
    return s;
}

}  // namespace

// ---- verdict and body ---------------------------------------------------------------------------

TEST(LocalEvaluateBody, PassingSessionGolden) {
    // The stored path is a local absolute path. The request carries the path given as the first
    // argument instead.
    SessionCheck s{.path = "/x/all_raw_data/task_7/KSX_1", .name = "KSX_1", .parts = {passed_part("part0001")},
                   .has_uploadable = true};
    const std::vector<std::string> uploaded{"part0001"};
    // No tenant is given, so tenant_id is left out of the body rather than sent as null.
    auto req = build_local_evaluate("task_7/KSX_1", std::nullopt, s, uploaded);
    EXPECT_EQ(qc_baseline(s), "PASS");
    EXPECT_EQ(body_of(req),
              R"({"session_path":"task_7/KSX_1","baseline0":"PASS","baseline0_version":"tavik-desktop-tool/1.1.0",)"
              R"("baseline0_bad_reasons":[],"baseline0_parts":[{"part":"part0001","passed":true,"uploaded":true,)"
              R"("bad_reasons":[],"duration_sec":6.633,"left_frame_count":200,"right_frame_count":200,)"
              R"("left_gap_count":0,"right_gap_count":0,"max_gap_ms":33.334,"missing_files":[]}]})");
}

TEST(LocalEvaluateBody, FailingSessionGolden) {
    const std::vector<std::string> uploaded{"part0002", "part0099"};
    // part0099 matches no part and has no effect on the body. part0002 is marked uploaded and
    // part0001 is not.
    auto req = build_local_evaluate("task_7/KSX_1", "tenant-a", failing_session(), uploaded);
    // The session reasons list each code once, with the three session codes before the part codes.
    // The detail joins the session lines and each part's detail with "; ".
    EXPECT_EQ(
        body_of(req),
        R"({"session_path":"task_7/KSX_1","tenant_id":"tenant-a","baseline0":"FAIL",)"
        R"("baseline0_version":"tavik-desktop-tool/1.1.0",)"
        R"("baseline0_bad_reasons":["MISSING_FILES","CALIBRATION_INVALID","UNSAFE_FILE","FRAME_GAP_EXCEEDED","EYE_FRAME_MISMATCH"],)"
        R"("baseline0_bad_reason_detail":"会话级文件缺失: calibration/cam.yaml, calibration/extra.yaml; )"
        R"(标定文件格式错误 calibration/imu.yaml: 缺少字段 T_imu_cam; )"
        R"(安全检查未通过: u0（r）; u1（r）; u2（r）; u3（r）; u4（r）; u5（r）; u6（r）; u7（r）; u8（r）; u9（r） 等 12 个文件; )"
        R"(part0001: 左目帧间隔超限, 右目帧间隔超限",)"
        R"("baseline0_parts":[{"part":"part0001","passed":false,"uploaded":false,)"
        R"("bad_reasons":["FRAME_GAP_EXCEEDED","MISSING_FILES","FRAME_GAP_EXCEEDED","CALIBRATION_INVALID","UNSAFE_FILE"],)"
        R"("bad_reason_detail":"左目帧间隔超限, 右目帧间隔超限","duration_sec":6.5,"left_frame_count":195,)"
        R"("right_frame_count":196,"left_gap_count":3,"right_gap_count":1,"max_gap_ms":68.25,)"
        R"("missing_files":["part0001/imu.csv"]},)"
        R"({"part":"part0002","passed":false,"uploaded":true,)"
        R"("bad_reasons":["MISSING_FILES","EYE_FRAME_MISMATCH","CALIBRATION_INVALID","UNSAFE_FILE"],"missing_files":[]}]})");
}

TEST(LocalEvaluateBody, SessionErrorAddsMetaUnreadableAndEndsTheDetail) {
    SessionCheck meta_only{.path = "/a/all_raw_data/s", .name = "s", .error = "meta 文件无法解析"};
    // An error alone makes the baseline FAIL, yet qc_bad_reasons stays empty. META_UNREADABLE is
    // added only when the request is built.
    EXPECT_EQ(qc_baseline(meta_only), "FAIL");
    EXPECT_TRUE(qc_bad_reasons(meta_only).empty());
    EXPECT_EQ(body_of(build_local_evaluate("s", std::nullopt, meta_only, {})),
              R"({"session_path":"s","baseline0":"FAIL","baseline0_version":"tavik-desktop-tool/1.1.0",)"
              R"("baseline0_bad_reasons":["META_UNREADABLE"],"baseline0_bad_reason_detail":"meta 文件无法解析",)"
              R"("baseline0_parts":[]})");

    // Unsafe files survive a meta failure; the error text follows the other lines.
    SessionCheck with_unsafe = meta_only;
    with_unsafe.unsafe_files = {{"a.exe", "可执行文件"}};
    auto req = build_local_evaluate("s", std::nullopt, with_unsafe, {});
    // META_UNREADABLE comes after UNSAFE_FILE, and the error text is the last detail line.
    EXPECT_EQ(req.baseline0_bad_reasons, (std::vector<std::string>{"UNSAFE_FILE", "META_UNREADABLE"}));
    EXPECT_EQ(req.baseline0_bad_reason_detail, "安全检查未通过: a.exe（可执行文件）; meta 文件无法解析");
}

TEST(LocalEvaluateBody, VerdictFollowsSessionLevelProblemsAlone) {
    // A part list without failures still fails on any session-level problem; no parts at all passes.
    SessionCheck base{.path = "/p", .name = "p", .parts = {passed_part("part0001")}};
    SessionCheck missing = base, invalid = base, unsafe = base;
    missing.missing_files = {"c.yaml"};
    invalid.invalid_files = {{"c.yaml", "bad"}};
    unsafe.unsafe_files = {{"x", "y"}};
    // The cases hold references to the local sessions, which stay alive for the whole loop.
    const struct {
        const SessionCheck& check;
        std::string_view baseline;
        std::vector<std::string> reasons;
    } cases[] = {
        {base, "PASS", {}},
        {SessionCheck{.path = "/empty"}, "PASS", {}},
        {missing, "FAIL", {"MISSING_FILES"}},
        {invalid, "FAIL", {"CALIBRATION_INVALID"}},
        {unsafe, "FAIL", {"UNSAFE_FILE"}},
    };
    // Besides the session-level problems, a default session with no parts and no problems also
    // yields PASS with no reasons.
    for (const auto& c : cases) {
        EXPECT_EQ(qc_baseline(c.check), c.baseline) << c.check.path;
        EXPECT_EQ(qc_bad_reasons(c.check), c.reasons) << c.check.path;
    }
    // This is the same version string that every golden body carries as baseline0_version.
    EXPECT_EQ(qc_tool_version(), "tavik-desktop-tool/1.1.0");
}

TEST(LocalEvaluateBody, NonFiniteFloatIsNullAbsentOneIsLeftOut) {
    SessionCheck s{.path = "/p", .name = "p"};
    // NaN and infinity cannot be written as JSON numbers, so they come out as null. Fields never
    // set, such as the frame counts, are left out entirely.
    PartCheck p{.part = "part0001", .duration_sec = std::numeric_limits<double>::quiet_NaN(),
                .max_gap_ms = std::numeric_limits<double>::infinity()};
    s.parts = {p};
    auto body = body_of(build_local_evaluate("p", std::nullopt, s, {}));
    EXPECT_NE(body.find(R"("duration_sec":null)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("max_gap_ms":null)"), std::string::npos) << body;
    EXPECT_EQ(body.find("left_frame_count"), std::string::npos) << body;
    // A part with no detail text gets no bad_reason_detail key.
    EXPECT_EQ(body.find("bad_reason_detail"), std::string::npos) << body;
}

// ---- sending ------------------------------------------------------------------------------------

namespace {

// Each test gets its own temp folder for logs and a signed-out AuthStore over an in-memory
// credential store. It also gets one HTTP client and the failing-session request as the body to
// send.
class SendLocalEvaluate : public ::testing::Test {
protected:
    // Console output is off and logs go under the temp folder, so log_text reads exactly what this
    // test wrote. TearDown pairs each init with a shutdown.
    void SetUp() override { log::init({.log_dir = tmp.path() / "logs", .console = log::Console::None}); }
    void TearDown() override { log::shutdown(); }

    // Stores a session for user op in tenant-a whose token ends expires_in seconds from now. The
    // default hour lies well beyond the 60-second margin that the expiry test relies on.
    void sign_in(std::int64_t expires_in = 3600) {
        ASSERT_TRUE(auth->store_session("at-secret-1", "", auth::UserInfo{.username = "op", .tenant_id = "tenant-a"},
                                        unix_seconds_now() + expires_in, false));
    }
    // Flushes first so that buffered lines reach the file before it is read whole.
    std::string log_text() {
        log::flush();
        std::ifstream in(log::current_file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    tavik::testing::TempFolder tmp;
    std::shared_ptr<auth::AuthStore> auth =
        std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
    api::HttpClient http = *api::HttpClient::build();
    // Built with no uploaded names, so every part is sent with uploaded set to false.
    LocalEvaluateRequest request = build_local_evaluate("task_7/KSX_1", "tenant-a", failing_session(), {});
};

}  // namespace

TEST_F(SendLocalEvaluate, PutsTheBodyWithTheTokenAndLogsBothLines) {
    // A single reply with code 0, which send_local_evaluate treats as success.
    ScriptedServer server({http_reply(200, "OK", R"({"code":0,"msg":"success"})")});
    sign_in();
    auto st = send_local_evaluate(http, server.origin(), auth.get(), request);
    ASSERT_TRUE(st.has_value()) << st.error();

    ASSERT_EQ(server.requests().size(), 1u);
    const std::string sent = server.requests()[0];
    // Checks the raw request: a PUT to the local_evaluate path with the bearer token, a JSON
    // content type, and the compact body right after the blank line.
    EXPECT_TRUE(sent.starts_with("PUT /api/v1/data/local_evaluate HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("Authorization: Bearer at-secret-1\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Content-Type: application/json\r\n"), std::string::npos) << sent;
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + body_of(request))) << sent;

    const std::string url = server.origin() + "/api/v1/data/local_evaluate";
    const std::string log = log_text();
    // The request line logs the full URL and body but marks authorization as redacted. The last
    // check confirms that the token text appears nowhere in the log.
    EXPECT_NE(log.find("[INFO][tavik_desktop_tool_lib::qc::platform] platform API request: method=PUT, endpoint=" +
                       url + ", body=" + body_of(request) + ", authorization=redacted\n"),
              std::string::npos)
        << log;
    // The response line carries the HTTP status code and reason at INFO level.
    EXPECT_NE(log.find("[INFO][tavik_desktop_tool_lib::qc::platform] platform API response: method=PUT, endpoint=" +
                       url + ", status=200 OK\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("at-secret-1"), std::string::npos);
}

TEST_F(SendLocalEvaluate, RefusedRepliesFailWithTheWarnLine) {
    // A 200 reply with a nonzero code becomes a generic "[code] msg" error. Code 403 and HTTP 401
    // both mean the credentials expired, and other HTTP errors become network errors carrying the
    // status and body.
    const struct {
        int status;
        const char* reason;
        std::string body;
        AppError expected;
        std::string status_text;
    } cases[] = {
        {200, "OK", R"({"code":500,"msg":"boom"})", AppError::other("[500] boom"), "200 OK"},
        {200, "OK", R"({"code":403,"msg":"no"})", AppError::credentials_expired(), "200 OK"},
        {401, "Unauthorized", "", AppError::credentials_expired(), "401 Unauthorized"},
        {502, "Bad Gateway", "<html>down</html>", AppError::network("HTTP 502 Bad Gateway: <html>down</html>"),
         "502 Bad Gateway"},
    };
    // Signs in once. The 502 case still reaches the server after the 403 and 401 replies, so those
    // refusals leave the stored session usable.
    sign_in();
    for (const auto& c : cases) {
        ScriptedServer server({http_reply(c.status, c.reason, c.body)});
        auto st = send_local_evaluate(http, server.origin(), auth.get(), request);
        ASSERT_FALSE(st.has_value()) << c.body;
        EXPECT_EQ(st.error(), c.expected);
        // Each refusal logs at WARN with the status and the error's display text. The log builds
        // up across cases, so the search matches this case's own server origin.
        EXPECT_NE(log_text().find("[WARN][tavik_desktop_tool_lib::qc::platform] platform API response: method=PUT, "
                                  "endpoint=" +
                                  server.origin() + "/api/v1/data/local_evaluate, status=" + c.status_text +
                                  ", error=" + c.expected.display() + "\n"),
                  std::string::npos)
            << c.body << "\n"
            << log_text();
    }
}

TEST_F(SendLocalEvaluate, WithoutUsableTokenNothingIsSentOrLogged) {
    ScriptedServer server({http_reply(200, "OK", R"({"code":0})")});
    // With no stored session, the call fails before connecting.
    auto signed_out = send_local_evaluate(http, server.origin(), auth.get(), request);
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error(), AppError::credentials_expired());
    // A null store is treated the same as a signed-out one.
    EXPECT_EQ(send_local_evaluate(http, server.origin(), nullptr, request).error(), AppError::credentials_expired());

    sign_in(30);  // expires within the 60-second margin
    auto expiring = send_local_evaluate(http, server.origin(), auth.get(), request);
    ASSERT_FALSE(expiring.has_value());
    EXPECT_EQ(expiring.error(), AppError::credentials_expired());

    // None of the three attempts opened a connection or wrote a platform API log line.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(log_text().find("platform API"), std::string::npos);
}

TEST_F(SendLocalEvaluate, TransportFailureIsNetworkWithoutResponseLine) {
    sign_in();
    std::string origin;
    {
        // The server lives only inside this scope, so its origin afterwards points at a port where
        // nothing listens.
        ScriptedServer closed({});
        origin = closed.origin();
    }  // nothing listens there any more
    auto st = send_local_evaluate(http, origin, auth.get(), request);
    ASSERT_FALSE(st.has_value());
    // Only the kind is checked, because the transport error text depends on the system.
    EXPECT_EQ(st.error().kind(), AppError::Kind::Network);
    const std::string log = log_text();
    // The request line is logged before sending, and no response line follows a transport failure.
    EXPECT_NE(log.find("platform API request: method=PUT"), std::string::npos);
    EXPECT_EQ(log.find("platform API response"), std::string::npos) << log;
}
