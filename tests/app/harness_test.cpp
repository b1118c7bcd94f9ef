#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <sys/wait.h>

#include "support/files.hpp"
#include "support/process.hpp"

using tavik::testing::run_command;

namespace {

// Runs the harness on `lines` (one request a line, as a file on its stdin) with a fresh data
// folder named `stem`-XXXXXX, removed afterwards.
tavik::testing::CommandOutput run_harness_on(std::string_view stem, std::string_view lines) {
    tavik::testing::TempFolder dir(stem);
    if (dir.path().empty()) return {};
    const auto input = dir.write("in.jsonl", lines);
    return run_command("XDG_DATA_HOME=" + dir.path().string() + " " + TAVIK_HARNESS_PATH + " < " + input.string() +
                       " 2>/dev/null");
}

}  // namespace

// Drives the real harness binary through its stdin/stdout protocol.
TEST(HarnessTest, AnswersUnknownCommandsAndArgumentRefusals) {
    std::string cmd = std::string("printf '%s\\n%s\\n' '{\"id\":1,\"cmd\":\"Login\",\"args\":{}}' "
                                  "'{\"id\":2,\"cmd\":\"login\",\"args\":{}}' | XDG_DATA_HOME=$(mktemp -d) ") +
                      TAVIK_HARNESS_PATH + " 2>/dev/null";
    auto [out, status] = run_command(cmd);
    EXPECT_EQ(status, 0);
    // Answers may come in any order; unknown names are answered at once.
    EXPECT_NE(out.find(R"({"id":1,"err":"Command Login not found"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":2,"err":"invalid args `req` for command `login`: command login missing required key req"})"),
              std::string::npos)
        << out;
}

// A line nested far deeper than any argument may be is refused before it is parsed or copied;
// the harness answers it with its id and serves the next line as usual.
TEST(HarnessTest, RefusesADeepLineAndAnswersTheNext) {
    std::string deep = R"({"id":1,"cmd":"login","args":{"req":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}}\n";
    auto [out, status] = run_harness_on("tavik-harness-deep", deep + R"({"id":2,"cmd":"login","args":{}})" "\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "{\"id\":1,\"err\":\"invalid request line: recursion limit exceeded\"}\n"
              "{\"id\":2,\"err\":\"invalid args `req` for command `login`: command login missing required key req\"}\n");
}

// A line that is not JSON is answered under its id when the id can be read, under null when not;
// the next line is served as usual.
TEST(HarnessTest, AnswersAnUnreadableLineUnderItsId) {
    auto [out, status] = run_harness_on("tavik-harness-unreadable",
                                        R"({"id":1,"cmd":"get_upload_config","args":{"x":})" "\n"
                                        R"({"cmd":"get_upload_config","args":)" "\n"
                                        R"({"id":3,"cmd":"get_upload_config","args":{}})" "\n");
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find(R"({"id":1,"err":"invalid request line: )"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":null,"err":"invalid request line: )"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":3,"ok":)"), std::string::npos) << out;
}

// A key given twice anywhere in a call is refused with the strict reader's words: in a routing
// field (the line), among the arguments, or inside an argument's record; the body never runs.
TEST(HarnessTest, RefusesAKeyGivenTwice) {
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {R"({"id":1,"cmd":"get_upload_config","cmd":"clear_upload_history","args":{}})",
         R"({"id":1,"err":"invalid request line: duplicate field `cmd` at line 1 column 39"})"},
        {R"({"id":2,"cmd":"set_active_tenant","args":{"tenantId":"a","tenantId":"b"}})",
         R"({"id":2,"err":"invalid args `tenantId` for command `set_active_tenant`: duplicate field `tenantId`"})"},
        {R"({"id":3,"cmd":"set_upload_config","args":{"config":{"multipart_threshold":16777216,"chunk_size":8388608,)"
         R"("part_concurrency":4,"file_concurrency":3,"max_retries":3,"max_concurrent_tasks":4,"multipart_threshold":33554432}}})",
         R"({"id":3,"err":"invalid args `config` for command `set_upload_config`: duplicate field `multipart_threshold`"})"},
        {R"({"id":4,"cmd":"bind_recordings","args":{"request":{"recordingPaths":["/x"],)"
         R"("task":{"source":"personal","taskId":"t","name":"n","taskId":"u"}}}})",
         R"({"id":4,"err":"invalid args `request` for command `bind_recordings`: duplicate field `taskId`"})"},
    };
    std::string lines;
    for (const auto& c : cases) lines += std::string(c.line) + "\n";
    // The configuration the refused call carried was not taken.
    lines += R"({"id":5,"cmd":"get_upload_config","args":{}})" "\n";
    auto [out, status] = run_harness_on("tavik-harness-twice", lines);
    EXPECT_EQ(status, 0);
    for (const auto& c : cases) EXPECT_NE(out.find(std::string(c.answer) + "\n"), std::string::npos) << c.line << "\n" << out;
    EXPECT_NE(out.find(R"({"id":5,"ok":{"multipart_threshold":16777216,)"), std::string::npos) << out;
}

#ifdef TAVIK_RELEASE_HARNESS_PATH
// A release build honours none of the test options; each is refused with exit code 2 before
// anything starts, instead of being ignored while the harness talks to the production backend.
// The check and the two scans examine their path first: a path holding a NUL cannot be examined,
// so it names no device, as a path that is not there does.
TEST(HarnessTest, PathsHoldingANulNameNoDevice) {
    std::string cmd = std::string("printf '%s\\n%s\\n%s\\n' "
                                  "'{\"id\":1,\"cmd\":\"run_quality_check\",\"args\":{\"path\":\"/tmp\\u0000x\"}}' "
                                  "'{\"id\":2,\"cmd\":\"scan_directory\",\"args\":{\"path\":\"/tmp\\u0000x\"}}' "
                                  "'{\"id\":3,\"cmd\":\"scan_recordings\",\"args\":{\"root\":\"/tmp\\u0000x\"}}' "
                                  "| XDG_DATA_HOME=$(mktemp -d) ") +
                      TAVIK_HARNESS_PATH + " 2>/dev/null";
    auto [out, status] = run_command(cmd);
    EXPECT_EQ(status, 0);
    for (int id = 1; id <= 3; ++id)
        EXPECT_NE(out.find("{\"id\":" + std::to_string(id) + R"(,"err":{"code":"DEVICE_NOT_FOUND",)"), std::string::npos)
            << id << ": " << out;
}

TEST(HarnessTest, ReleaseBuildRefusesTheTestOptions) {
    const struct {
        const char* args;
        const char* option;
    } cases[] = {
        {"--base-url http://127.0.0.1:9", "--base-url"},
        {"--keyring memory", "--keyring"},
        {"--ca-file /tmp/ca.pem", "--ca-file"},
        {"--connect-to a:443:127.0.0.1:9", "--connect-to"},
        {"--disk-root /tmp", "--disk-root"},
        {"--installer-launcher /bin/true", "--installer-launcher"},
    };
    char dir[] = "/tmp/tavik-harness-release-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const auto& c : cases) {
        std::string cmd = std::string("XDG_DATA_HOME=") + dir + " " + TAVIK_RELEASE_HARNESS_PATH + " " + c.args +
                          " </dev/null 2>&1";
        auto [out, status] = run_command(cmd);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.args;
        EXPECT_EQ(out, std::string("unknown option ") + c.option + "\nusage: tavik-harness (this build takes no options)\n")
            << c.args;
    }
    std::filesystem::remove_all(dir);
}
#endif
