// Self-update end to end: the real harness against the stand-in backend and the store's HTTPS
// download route, with a recording program in pkexec's place.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using nlohmann::ordered_json;
using tavik::testing::read_file;

namespace {

auto& standin = tavik::testing::StandInSuite::standin;

// The harness driven line by line: answers by id, events kept in arrival order, and its own end.
class Program {
public:
    // The child gets XDG_DATA_HOME set to `data`, so the files it keeps between runs, the
    // ota_pending marker among them, land under that folder; its stderr goes to `err`.
    Program(const std::vector<std::string>& args, const fs::path& data, const fs::path& err)
        : child_(args, {{"XDG_DATA_HOME", data.string()}}, err) {}

    int send(const std::string& cmd, const nlohmann::json& a) {
        // Ids count up from 1 for each Program, so a fresh Program starts again at 1.
        child_.write_line(nlohmann::json{{"id", ++id_}, {"cmd", cmd}, {"args", a}}.dump());
        return id_;
    }
    // The answer to `id`; an empty object when none came.
    ordered_json answer(int id) {
        // Reads lines for up to 60 seconds each and drops every event and every other answer on
        // the way, so an event that arrives before this answer cannot be read later; it ends with
        // an empty object on timeout or end of output.
        while (auto j = next(std::chrono::seconds(60)))
            if (j->contains("id") && (*j)["id"] == id) return *j;
        return ordered_json::object();
    }
    // Payloads of `name` events until one satisfies `last` (included); stops at the end of output.
    std::vector<ordered_json> events_until(const std::string& name, const std::function<bool(const ordered_json&)>& last) {
        std::vector<ordered_json> out;
        while (auto j = next(std::chrono::seconds(60))) {
            // Answers and other events are dropped here in the same way.
            if (j->value("event", "") != name) continue;
            out.push_back((*j)["payload"]);
            if (last(out.back())) break;
        }
        return out;
    }
    // Its wait status once it ended by itself within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        if (!child_.wait_for(timeout)) return std::nullopt;
        // The raw wait status, not the exit code, which is why callers decode it with WIFEXITED
        // and WEXITSTATUS.
        return child_.exit_status();
    }

private:
    std::optional<ordered_json> next(std::chrono::milliseconds timeout) {
        auto line = child_.read_line(timeout);
        if (!line) return std::nullopt;
        // Parsing with exceptions off turns a malformed line into a discarded value; it has no
        // "id" and no "event", so both readers skip it.
        return ordered_json::parse(*line, nullptr, false);
    }
    tavik::testing::Child child_;
    int id_ = 0;
};

// The name after the last slash is the file name the harness is expected to save in its cache
// folder.
const std::string kPackagePath = "/releases/tavik-desktop-tool_1.1.0_amd64.deb";
// 2 MiB plus 5 bytes is 8 whole 262144-byte pieces and a 5-byte tail, so the length is not a
// multiple of the piece size.
constexpr std::size_t kPackageSize = 2 * 1024 * 1024 + 5;

class OtaE2E : public tavik::testing::StandInSuite {
protected:
    void prepare() override {
        std::error_code ec;
        // Clears the harness data, the marker with it, the cache and the recorder's output files,
        // so no marker, package or exit `code` is left from an earlier test.
        for (const char* d : {"harness-data", "cache", "recorder"}) fs::remove_all(standin->dir() / d, ec);
        fs::remove(standin->dir() / "harness.err", ec);
        // The harness inherits this: installers go under the test's own cache folder.
        ::setenv("XDG_CACHE_HOME", (standin->dir() / "cache").c_str(), 1);
        // The script stands in for pkexec: it writes its start time in nanoseconds to `when` and
        // one argument per line to `args`, then exits with the number in `code`, or 0 when that
        // file is missing.
        tavik::testing::write_file(recorder, "#!/bin/sh\n"
                                             "date +%s%N > '" + (rec / "when").string() + "'\n"
                                             "printf '%s\\n' \"$@\" > '" + (rec / "args").string() + "'\n"
                                             "exit $(cat '" + (rec / "code").string() + "' 2>/dev/null || echo 0)\n");
        ::chmod(recorder.c_str(), 0755);
        download_url = standin->serve_download(kPackagePath, "", {{"fill", std::to_string(kPackageSize)}, {"piece", "262144"}});
        // The expected digest comes from fill(), so the test depends on the route serving the same
        // bytes for this fill length.
        digest = sha256_hex(fill(kPackageSize));
    }

    // Each call starts a new harness on the same data folder and stderr file, so a marker left by
    // one run is seen by the next.
    std::unique_ptr<Program> start() {
        return std::make_unique<Program>(
            std::vector<std::string>{TAVIK_HARNESS_PATH, "--base-url", standin->backend, "--ca-file", standin->ca_file,
                                     "--connect-to", standin->connect_to(), "--installer-launcher", recorder.string(),
                                     "--keyring", "memory"},
            standin->dir() / "harness-data", standin->dir() / "harness.err");
    }
    ordered_json ok(Program& p, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        // When the answer has no "ok", the failure is recorded and a null value is returned, so
        // later checks on it fail rather than crash.
        auto a = p.answer(p.send(cmd, args));
        EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
        return a.value("ok", ordered_json());
    }
    // Waits for the start-up report to have been answered and the marker to be gone.
    void wait_for_report() {
        for (int i = 0; i < 300 && (reports().empty() || fs::exists(marker())); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void offer(const std::string& checksum) {
        // The checksum is sent exactly as given, so each test can choose its form: bare hex or
        // prefixed and upper-cased.
        standin->configure({{"ota_check",
                             {{"current_version", "v1.0.0"},
                              {"latest_version", "v1.1.0"},
                              {"need_upgrade", true},
                              {"message", "a new version is available"},
                              {"release_id", "rel-42"},
                              {"download_url", download_url},
                              {"checksum", checksum},
                              {"release_notes", "fixes"}}}});
    }
    fs::path marker() const { return standin->dir() / "harness-data/com.tavik.desktop.tool.test/ota_pending.json"; }
    // The report requests received so far.
    nlohmann::json reports() { return standin->requests("/api/v1/ota/device/report_result"); }

    static std::string fill(std::size_t n) {
        std::string out(n, '\0');
        // A repeating 0 to 250 byte pattern, the same for each call, so the digest can be worked
        // out without fetching the package.
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
        return out;
    }

    fs::path rec = standin->dir() / "recorder";
    fs::path recorder = rec / "pkexec";
    std::string download_url, digest;
};

}  // namespace

TEST_F(OtaE2E, CheckDownloadInstallExitThenReportAtTheNextStart) {
    std::string checksum = "SHA256:" + digest;
    // The prefix and every hex digit are upper-cased; the check must echo this string unchanged
    // and the install must still go through with it.
    for (char& c : checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    offer(checksum);
    auto h = start();

    auto offered = ok(*h, "ota_check_for_update");
    // Comparing dumps of ordered_json checks the key order as well as the values.
    EXPECT_EQ(offered.dump(), ordered_json({{"needUpgrade", true},
                                            {"currentVersion", "v1.0.0"},
                                            {"latestVersion", "v1.1.0"},
                                            {"message", "a new version is available"},
                                            {"releaseId", "rel-42"},
                                            {"downloadUrl", download_url},
                                            {"checksum", checksum},
                                            {"releaseNotes", "fixes"},
                                            {"forceUpgrade", false}})
                                  .dump());
    auto check = standin->requests("/api/v1/ota/device/check");
    ASSERT_EQ(check.size(), 1u);
    // Headers come as [name, value] pairs; the harness never logged in, so the check must carry no
    // Authorization header.
    for (const auto& header : check[0]["headers"]) EXPECT_NE(header[0], "Authorization");

    h->send("ota_download_and_install", {{"releaseId", offered["releaseId"]},
                                         {"downloadUrl", offered["downloadUrl"]},
                                         {"checksum", checksum},
                                         {"targetVersion", offered["latestVersion"]}});
    // Progress up to the whole length, each event {downloaded, total} in that order.
    auto progress = h->events_until("ota://download-progress", [](const ordered_json& p) {
        // A missing "downloaded" reads as 0 and never ends the wait; the event equal to the full
        // length ends it.
        return p.value("downloaded", std::uint64_t{0}) == kPackageSize;
    });
    // More than two events shows the progress was reported in steps, not just at the start and the
    // end.
    ASSERT_GT(progress.size(), 2u);
    EXPECT_EQ(progress.back().dump(), R"({"downloaded":)" + std::to_string(kPackageSize) + R"(,"total":)" +
                                std::to_string(kPackageSize) + "}");

    // The program ends by itself with code 0, half a second after the installer was started.
    auto status = h->wait_exit(std::chrono::seconds(30));
    // Taken right after the exit so it can be set against the recorder's start stamp.
    auto ended = std::chrono::system_clock::now();
    ASSERT_TRUE(status.has_value()) << "the harness did not exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // `when` holds nanoseconds since the epoch; stoll stops at the trailing newline.
    auto started = std::chrono::system_clock::time_point(std::chrono::nanoseconds(std::stoll(read_file(rec / "when"))));
    // Both times are wall-clock readings, the recorder's from date and this one from system_clock.
    EXPECT_GE(ended - started, std::chrono::milliseconds(500));

    const fs::path package = standin->dir() / "cache/tavik-upload-tool-update/tavik-desktop-tool_1.1.0_amd64.deb";
    // Three lines from the recorder: the installer got dpkg, --install and the cached package
    // path, in that order.
    EXPECT_EQ(read_file(rec / "args"), "/usr/bin/dpkg\n--install\n" + package.string() + "\n");
    EXPECT_EQ(sha256_hex(read_file(package)), digest);
    // The marker is matched byte for byte: two-space indented, keys in this order, no final
    // newline.
    EXPECT_EQ(read_file(marker()), "{\n  \"release_id\": \"rel-42\",\n  \"target_version\": \"v1.1.0\"\n}");
    h.reset();

    // The next start finds the marker, reports the install as done and removes the marker.
    auto next = start();
    // The second run reads the marker left by the first, so this only passes if the data folder is
    // shared.
    wait_for_report();
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as a string, so key order and spacing matter too.
    EXPECT_EQ(sent[0]["body"],
              R"({"device_sn":"*","release_id":"rel-42","software_type":"windows_upload_tool","software_name":"Tavik Upload Tool",)"
              R"("target_version":"v1.1.0","status":"SUCCESS","installed_version":"v1.1.0","message":"Silent install completed"})");
    EXPECT_FALSE(fs::exists(marker()));
    next.reset();
}

// The operator dismisses the authorisation prompt: the program stays, the marker too, and the
// next start reports the install as not done.
TEST_F(OtaE2E, DismissedPromptIsReportedAsFailedAtTheNextStart) {
    offer(digest);
    // The recorder now exits with 126, which the harness reports as a dismissed authorisation
    // prompt.
    tavik::testing::write_file(rec / "code", "126\n");
    auto h = start();
    // The target version is v1.2.0, not the v1.1.0 on offer; the marker must record the version
    // asked for.
    auto answer = h->answer(h->send("ota_download_and_install", {{"releaseId", "rel-42"},
                                                                {"downloadUrl", download_url},
                                                                {"checksum", digest},
                                                                {"targetVersion", "v1.2.0"}}));
    EXPECT_EQ(answer["err"].dump(), R"j({"code":"UNKNOWN","message":"failed to launch installer: the authorisation prompt was dismissed (pkexec exit code 126)"})j");
    EXPECT_EQ(read_file(marker()), "{\n  \"release_id\": \"rel-42\",\n  \"target_version\": \"v1.2.0\"\n}");
    // Still serving.
    EXPECT_TRUE(ok(*h, "ota_check_for_update").contains("needUpgrade"));
    h.reset();

    auto next = start();
    wait_for_report();
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    // The body is parsed here, so only the status and the message are checked.
    auto body = nlohmann::json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["status"], "FAILED");
    EXPECT_EQ(body["message"], "Install did not take effect or was cancelled");
    EXPECT_FALSE(fs::exists(marker()));
    next.reset();
}
