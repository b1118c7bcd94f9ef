// A whole install through `UpdateInstaller`, with a launcher double and the stand-in store: the
// order of its steps, what each failure leaves, and one install at a time.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "core/crypto.hpp"
#include "ota/install.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ota;
using tavik::testing::read_file;
using tavik::testing::StandIn;

namespace {

// The program around an install, as the command hands it over: the shell's events, data folder and exit.
InstallHost host_of(command::Shell& shell) {
    // The exit callback captures `shell` by reference, so a host is only usable while that shell
    // lives; each test builds one per call from a shell that outlives it.
    return {.events = shell, .data_dir = shell.data_dir(), .exit = [&shell](int code) { shell.exit(code); }};
}

// Records what it was asked to install; answers `result`, after `gate` opens when one is given.
class LauncherDouble final : public platform::InstallerLauncher {
public:
    // The path is recorded under the lock, and the lock is released before waiting on the gate. A
    // thread polling `installed()` therefore sees the call while it is still blocked, and
    // OneAtATime relies on that to know the first install has reached the launcher.
    Status install(const fs::path& package) const override {
        {
            std::lock_guard lock(mu);
            packages.push_back(package);
        }
        // With no gate the answer is immediate; with one, the call blocks until the test sets the
        // promise behind the shared future.
        if (gate) gate->wait();
        return result;
    }
    std::vector<fs::path> installed() const {
        std::lock_guard lock(mu);
        return packages;
    }
    // Mutable because `install` is a const override yet must record each call.
    mutable std::mutex mu;
    mutable std::vector<fs::path> packages;
    // Default-constructed, which the passing tests take as a launched installer; a test sets a
    // failure to see what an install leaves behind.
    Status result{};
    std::optional<std::shared_future<void>> gate;
};

// These bytes are what the download serves: the default checksum is their SHA-256, and their size
// is both counts in the last progress event.
const std::string kBody = "!<arch>\ndebian-binary   fake package bytes";

class Install : public ::testing::Test {
protected:
    // One stand-in for the whole test binary.
    StandIn& standin = StandIn::get();

    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        // The service is shared by the whole binary, so it is cleared before each test;
        // `downloads()` then counts only this test's fetches.
        standin.reset();
        standin.serve_download("/releases/tavik_1.2.0_amd64.deb", kBody);
    }
    // The defaults give a valid request; `std::nullopt` leaves the checksum out and "" supplies an
    // empty one, which the refusal cases tell apart.
    InstallRequest request(std::string path = "/releases/tavik_1.2.0_amd64.deb",
                           std::optional<std::string> checksum = "SHA256:" + sha256_hex(kBody)) const {
        return {.release_id = "rel-7",
                .download_url = "https://dl." + standin.endpoint + path,
                .checksum = std::move(checksum),
                .target_version = "v1.2.0"};
    }
    int downloads() const { return static_cast<int>(standin.store_requests("download").size()); }

    tavik::testing::TempFolder tmp{"tavik-ota-install"};
    fs::path data = tmp.path() / "data";
    fs::path cache = tmp.path() / "cache";
    // Where the installer is expected to save the download: a fixed subfolder of the cache, in a
    // file named after the URL's last path segment.
    fs::path installer_path = cache / "tavik-upload-tool-update" / "tavik_1.2.0_amd64.deb";
    std::shared_ptr<LauncherDouble> launcher = std::make_shared<LauncherDouble>();
    UpdateInstaller installer{launcher, cache, {}, std::chrono::milliseconds(50)};
    // The data folder is named but not created; tests that need the marker create it, and
    // MarkerFailureIsNotAnError relies on its absence.
    shell::HeadlessShell shell{data};
    api::HttpClient http = standin.client();
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

}  // namespace

// Download with progress, marker, installer, then the exit.
TEST_F(Install, StepsInOrder) {
    fs::create_directories(data);
    auto r = installer.install(http, host_of(shell), request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(launcher->installed(), std::vector<fs::path>{installer_path});
    EXPECT_EQ(read_file(installer_path), kBody);
    EXPECT_EQ(read_file(data / "ota_pending.json"),
              "{\n  \"release_id\": \"rel-7\",\n  \"target_version\": \"v1.2.0\"\n}");
    EXPECT_EQ(shell.exit_code(), 0);
    auto events = shell.events();
    ASSERT_FALSE(events.empty());
    // Every event is a progress event, and the last reports the whole body, with downloaded and
    // total both equal to kBody.size().
    for (const auto& e : events) EXPECT_EQ(e.name, "ota://download-progress");
    EXPECT_EQ(events.back().payload.dump(), R"({"downloaded":)" + std::to_string(kBody.size()) + R"(,"total":)" +
                                                std::to_string(kBody.size()) + "}");
}

// Refused before anything is fetched or written.
TEST_F(Install, RefusalsBeforeTheDownload) {
    struct Case {
        InstallRequest req;
        std::string message;
    };
    // The name comes from the last URL segment with the query dropped: "setup.exe?sig=1" is judged
    // by its "exe" extension, ".." is refused as a name, and a trailing slash leaves no extension
    // at all.
    const std::vector<Case> cases{
        {request("/releases/tavik_1.2.0_amd64.deb", std::nullopt),
         "the release has no checksum; an unverified installer is not installed"},
        {request("/releases/tavik_1.2.0_amd64.deb", ""), R"(invalid installer checksum "": a SHA-256 is 64 hexadecimal digits)"},
        {request("/releases/..", "sha256:" + sha256_hex(kBody)), R"(invalid installer name: "..")"},
        {request("/releases/setup.exe?sig=1", "sha256:" + sha256_hex(kBody)), R"(unsupported installer file type: Some("exe"))"},
        {request("/releases/", "sha256:" + sha256_hex(kBody)), "unsupported installer file type: None"},
    };
    for (const auto& c : cases) {
        auto r = installer.install(http, host_of(shell), c.req);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().display(), c.message);
    }
    // All checks run before any directory is made: not even the cache folder exists afterwards.
    EXPECT_EQ(downloads(), 0);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(data / "ota_pending.json"));
    EXPECT_TRUE(launcher->installed().empty());
    EXPECT_FALSE(shell.exit_code().has_value());
}

// A refused installation: the installer and the marker stay for the next start's report.
TEST_F(Install, LauncherFailureKeepsInstallerAndMarker) {
    fs::create_directories(data);
    launcher->result = fail(AppError::other("failed to launch installer: declined"));
    auto r = installer.install(http, host_of(shell), request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to launch installer: declined");
    EXPECT_EQ(read_file(installer_path), kBody);
    EXPECT_TRUE(fs::exists(data / "ota_pending.json"));
    EXPECT_FALSE(shell.exit_code().has_value());
}

TEST_F(Install, WithoutADataFolderNothingIsStarted) {
    shell::HeadlessShell homeless{std::nullopt};
    auto r = installer.install(http, host_of(homeless), request());
    ASSERT_FALSE(r);
    // Unlike an absent folder at a known path, having no path at all is an Io error; the download
    // has already been saved, but the launcher is never called.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with("cannot locate app data directory: ")) << r.error();
    EXPECT_EQ(read_file(installer_path), kBody);
    EXPECT_TRUE(launcher->installed().empty());
}

// A missing data folder is not created: the install goes on without a marker.
TEST_F(Install, MarkerFailureIsNotAnError) {
    // The fixture never creates `data`, so the marker cannot be written; the install still
    // launches and succeeds.
    auto r = installer.install(http, host_of(shell), request());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(launcher->installed().size(), 1u);
}

// While one install runs, another is refused at once; afterwards the next one may run.
TEST_F(Install, OneAtATime) {
    std::promise<void> open;
    launcher->gate = open.get_future().share();
    auto first = std::async(std::launch::async, [&] { return installer.install(http, host_of(shell), request()); });
    // Polls up to 1000 × 10 ms, about 10 s, for the first call to reach the launcher, where the
    // gate holds it.
    for (int i = 0; i < 1000 && launcher->installed().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(launcher->installed().size(), 1u);

    // Refused while the first is held, and before fetching: the download count stays at one.
    auto second = installer.install(http, host_of(shell), request());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_json().dump(), R"({"code":"UNKNOWN","message":"an update is already being installed"})");
    EXPECT_EQ(downloads(), 1);

    open.set_value();
    ASSERT_TRUE(first.get());
    // Dropping the gate makes the third call answer at once; the first has finished, so the
    // install slot is free again.
    launcher->gate.reset();
    EXPECT_TRUE(installer.install(http, host_of(shell), request()));
    EXPECT_EQ(downloads(), 2);
}
