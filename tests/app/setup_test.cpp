/*
 * Tests app::setup_app on an App over a HeadlessShell with the in-memory keyring: which states it
 * registers, how those states share objects, where state files are read, and how a missing or
 * wrongly shaped history file is handled. Each test gets its own TempFolder, and a LogCapture
 * under it lets tests read or count log lines. Two cases exist only in test builds: the backend
 * address option and the process ending when the HTTP client cannot be built. The last test drives
 * the session commands through the dispatcher after set-up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "api/pipeline.hpp"
#include "app/app.hpp"
#include "app/setup.hpp"
#include "auth/store.hpp"
#include "ota/client.hpp"
#include "shell/headless/headless_shell.hpp"
#include "qc/history.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "upload/manager.hpp"
#include "upload/tos_client.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::read_file;

namespace {

// The search restarts one byte past each hit, so overlapping hits count: "aaa" holds "aa" twice
// (at 0 and 1).
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

class SetupTest : public ::testing::Test {
protected:
    app::Options options() {
        app::Options o;
        // Every test uses the in-memory keyring option instead of the platform one.
        o.keyring = app::Options::Keyring::Memory;
        return o;
    }
    tavik::testing::TempFolder tmp{"tavik-setup"};
    // Members initialise in declaration order, so tmp must come before dir and dir before logs,
    // which are built from it.
    fs::path dir = tmp.path();
    tavik::testing::LogCapture logs{dir / "logs"};
};

}  // namespace

// First run: no data folder yet. Every state exists, nothing is created.
TEST_F(SetupTest, FirstRunWithoutADataFolder) {
    fs::path data = dir / "data";
    shell::HeadlessShell shell(data);
    app::App application(shell, options());
    ASSERT_TRUE(app::setup_app(application));

    auto& states = application.states();
    auto config = states.try_get<api::ApiConfig>();
    ASSERT_TRUE(config);
    // The default backend address is https and has no trailing slash, so paths can be appended to
    // it directly.
    EXPECT_TRUE(config->base_url.starts_with("https://"));
    EXPECT_FALSE(config->base_url.ends_with("/"));
    ASSERT_TRUE(states.has<api::HttpClient>());
    auto auth = states.try_get<auth::AuthStore>();
    ASSERT_TRUE(auth);
    // A fresh in-memory keyring holds no session.
    EXPECT_FALSE(auth->snapshot_session().has_value());
    auto manager = states.try_get<upload::UploadManager>();
    ASSERT_TRUE(manager);
    auto qc = states.try_get<qc::QcHistoryStore>();
    ASSERT_TRUE(qc);
    auto ota = states.try_get<ota::OtaClient>();
    ASSERT_TRUE(ota);

    // The manager shares the registered stores; the copies carry the same address.
    EXPECT_EQ(manager->auth(), auth);
    EXPECT_EQ(manager->qc_history(), qc);
    EXPECT_EQ(manager->base_url(), config->base_url);
    EXPECT_EQ(ota->base_url, config->base_url);
    EXPECT_TRUE(manager->history_store()->list_upload_records().empty());
    // The history path points into the data folder even though no file is there.
    EXPECT_EQ(manager->history_store()->path(), data / "upload-history.json");
    EXPECT_TRUE(list_qc_records(*qc).empty());
    EXPECT_EQ(manager->read_upload_config(), upload::UploadConfig{});
    // A fresh manager has four free task slots.
    EXPECT_EQ(manager->task_slots()->available(), 4u);
    // Set-up only reads: the data folder is still absent afterwards.
    EXPECT_FALSE(fs::exists(data));
    // No log output at all, so missing files are not warned about.
    EXPECT_EQ(logs.text(), "");
}

TEST_F(SetupTest, AnUploadHistoryThatIsAnObjectStartsEmptyWithOneWarning) {
    fs::path data = dir / "data";
    fs::create_directories(data);
    // The history file holds an object where an array is expected.
    std::ofstream(data / "upload-history.json") << R"({"records":[]})";
    shell::HeadlessShell shell(data);
    app::App application(shell, options());
    ASSERT_TRUE(app::setup_app(application));
    auto manager = application.states().try_get<upload::UploadManager>();
    EXPECT_TRUE(manager->history_store()->list_upload_records().empty());
    // Exactly one warning from the upload history module.
    EXPECT_EQ(count(logs.text(), "[WARN][tavik_desktop_tool_lib::upload::history] upload history at "), 1u);
    // The unreadable file is left as it was, not rewritten with an empty list.
    EXPECT_EQ(read_file(data / "upload-history.json"), R"({"records":[]})");
}

TEST_F(SetupTest, AMissingQcHistoryBesideAGoodUploadHistory) {
    fs::path data = dir / "data";
    fs::create_directories(data);
    // One complete record in the expected array form.
    std::ofstream(data / "upload-history.json")
        << R"([{"id":"u1","source":"s","bucket":"b","prefix":"p","status":"failed","totalFiles":1,"completedFiles":0,)"
           R"("failedFiles":1,"skippedFiles":0,"totalBytes":5,"uploadedBytes":0,"startedAt":1,"finishedAt":2}])";
    shell::HeadlessShell shell(data);
    app::App application(shell, options());
    ASSERT_TRUE(app::setup_app(application));
    auto manager = application.states().try_get<upload::UploadManager>();
    EXPECT_EQ(manager->history_store()->list_upload_records().size(), 1u);
    EXPECT_TRUE(list_qc_records(*application.states().try_get<qc::QcHistoryStore>()).empty());
    // A missing QC history stays missing: set-up does not create the file.
    EXPECT_FALSE(fs::exists(data / "qc-history.json"));
    EXPECT_EQ(logs.text(), "");
}

TEST_F(SetupTest, WithoutADataFolderTheWorkingFolderIsUsed) {
    // The state files (and the ledger's lock) land in the working folder: make it ours for the test.
    struct WorkingFolder {
        fs::path before = fs::current_path();
        explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
        ~WorkingFolder() { fs::current_path(before); }
    } working(dir);
    shell::HeadlessShell shell(std::nullopt);
    app::App application(shell, options());
    ASSERT_TRUE(app::setup_app(application));
    // Without a data folder the path is relative to the working folder.
    EXPECT_EQ(application.states().try_get<upload::UploadManager>()->history_store()->path(),
              fs::path(".") / "upload-history.json");
    // The ledger's lock file shows set-up does write into the working folder.
    EXPECT_TRUE(fs::exists(dir / "ingestion-ledger.json.lock"));
}

#ifdef TAVIK_TEST_BUILD
TEST_F(SetupTest, TestBuildTakesTheBackendAddressFromTheOptions) {
    shell::HeadlessShell shell(dir / "data");
    app::Options o = options();
    o.base_url = "http://127.0.0.1:9/";
    app::App application(shell, o);
    ASSERT_TRUE(app::setup_app(application));
    // The trailing slash given in the options is trimmed.
    EXPECT_EQ(application.states().try_get<api::ApiConfig>()->base_url, "http://127.0.0.1:9");
}

// Without its HTTP client the program cannot work: set-up ends the process at once.
TEST_F(SetupTest, AnHttpClientThatCannotBeBuiltEndsTheProgram) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary
    // instead of a plain fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            shell::HeadlessShell shell(dir / "data");
            app::Options o = options();
            o.ca_file = (dir / "missing-ca.pem").string();
            app::App application(shell, o);
            (void)app::setup_app(application);
        },
        "failed to build http client: CA file .*missing-ca.pem is not readable");
}
#endif

// The session commands are wired to the dispatcher and read their arguments strictly.
TEST_F(SetupTest, SessionCommandsAnswerThroughTheDispatcher) {
    shell::HeadlessShell shell(dir / "data");
    app::App application(shell, options());
    ASSERT_TRUE(app::setup_app(application));
    // Same promise pattern as the dispatcher tests; these names exist, so invoke is expected to
    // return true.
    auto call = [&](std::string name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
        auto fut = promise->get_future();
        command::Invocation inv;
        inv.command = std::move(name);
        inv.args = command::args_of(args);
        inv.responder.resolve = [promise](const nlohmann::json& v) { promise->set_value({true, v}); };
        inv.responder.reject = [promise](const nlohmann::json& v) { promise->set_value({false, v}); };
        EXPECT_TRUE(application.invoke(std::move(inv)));
        return fut.get();
    };
    // Without a session the answer is null, not an error.
    EXPECT_EQ(call("current_session", nlohmann::json::object()), std::make_pair(true, nlohmann::json(nullptr)));
    EXPECT_EQ(call("login", {{"req", {{"password", "p"}}}}),
              std::make_pair(false, nlohmann::json("invalid args `req` for command `login`: missing field `username`")));
    EXPECT_EQ(call("set_active_tenant", {{"tenantId", 5}}),
              std::make_pair(false, nlohmann::json("invalid args `tenantId` for command `set_active_tenant`: invalid type: "
                                                   "integer `5`, expected a string")));
    // Choosing an organisation is accepted even with no session.
    EXPECT_EQ(call("set_active_tenant", {{"tenantId", "t"}}), std::make_pair(true, nlohmann::json(nullptr)));
    // This refusal is a code and message object, unlike the plain-string argument refusals above.
    EXPECT_EQ(call("list_tenants", nlohmann::json::object()),
              std::make_pair(false, nlohmann::json{{"code", "CREDENTIALS_EXPIRED"}, {"message", "credentials expired"}}));
    EXPECT_EQ(call("logout", nlohmann::json::object()), std::make_pair(true, nlohmann::json(nullptr)));

    // `manager` and `uploadManager` are one object: a storage choice made through the first is
    // forgotten by the organisation change made through the second.
    auto tos = application.states().try_get<upload::UploadManager>()->tos_client();
    EXPECT_EQ(call("set_storage_config", {{"configId", "cfg-1"}}), std::make_pair(true, nlohmann::json(nullptr)));
    EXPECT_EQ(tos->selected_storage_config(), "cfg-1");
    EXPECT_EQ(call("set_active_tenant", {{"tenantId", "t2"}}), std::make_pair(true, nlohmann::json(nullptr)));
    EXPECT_FALSE(tos->selected_storage_config().has_value());
}
