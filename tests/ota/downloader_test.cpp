// What an installer download accepts before fetching anything (checksum, name, type), the private
// folder, and the streamed download against the stand-in store's HTTPS download route.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/crypto.hpp"
#include "ota/downloader.hpp"
#include "support/files.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ota;
using tavik::testing::read_file;
using tavik::testing::StandIn;

namespace {

// A 64-character lowercase hex digest. The checksum tests expect it as the normalised form, and
// the download tests use it as a digest that does not match the served body.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The bytes the stand-in generates for `fill`: byte i is i % 251.
std::string fill_bytes(std::size_t n) {
    std::string out(n, '\0');
    // For example, fill_bytes(253) ends with bytes 0 and 1 again, at positions 251 and 252.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

}  // namespace

TEST(InstallerChecksum, AcceptedForms) {
    const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    // Each form normalises to the lowercase bare digest. A prefix is matched case-insensitively,
    // surrounding whitespace and a space after the colon are ignored, and "md5:" or an empty
    // prefix is accepted as well.
    for (const std::string& text : std::vector<std::string>{kDigest, "SHA256:" + upper, "sha256:" + kDigest, "  " + kDigest + "\t",
                                   "SHA256: " + upper + " ", "md5:" + kDigest, ":" + kDigest}) {
        auto r = expected_sha256(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, kDigest) << text;
    }
}

// Nothing is fetched for a release whose checksum could not verify anything.
TEST(InstallerChecksum, Refusals) {
    // A release with no checksum at all is refused with its own text, not the invalid-checksum
    // text.
    auto absent = expected_sha256(std::nullopt);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().display(), "the release has no checksum; an unverified installer is not installed");
    // Refused: empty or blank text, a prefix with no digest, 63 or 65 hex digits, a non-hex
    // character, a space inside the digest, and two prefixes.
    for (const std::string& text : std::vector<std::string>{"", "   ", "sha256:", kDigest.substr(1), kDigest + "0", "g" + kDigest.substr(1),
                                   kDigest.substr(0, 32) + " " + kDigest.substr(32), "sha256:md5:" + kDigest}) {
        auto r = expected_sha256(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
        EXPECT_TRUE(r.error().text().starts_with("invalid installer checksum ")) << r.error();
    }
}

TEST(InstallerName, Table) {
    // The name is the last path segment, with query and fragment dropped and percent-escapes
    // decoded, with case kept. A URL with an empty last segment or no path gets the fixed name
    // "update-installer".
    const std::map<std::string, std::string> accepted{
        {"https://dl.example.com/releases/tavik_1.2.0_amd64.deb", "tavik_1.2.0_amd64.deb"},
        {"https://dl.example.com/r/tavik.deb?X-Sig=abc%2F&exp=1#frag", "tavik.deb"},
        {"https://dl.example.com/r/tavik%2B1.deb", "tavik+1.deb"},
        {"https://dl.example.com/r/", "update-installer"},
        {"https://dl.example.com", "update-installer"},
        {"https://dl.example.com/r/setup.EXE", "setup.EXE"},
    };
    for (const auto& [url, name] : accepted) {
        auto r = installer_file_name(url);
        ASSERT_TRUE(r) << url << ": " << r.error();
        EXPECT_EQ(*r, name) << url;
    }
    // Refused after decoding: "." and "..", a leading dot, slashes or backslashes, spaces, NUL,
    // non-ASCII, a name 256 characters long, and a "%" left over after one decode.
    for (const std::string& url : std::vector<std::string>{
             "https://dl.example.com/r/..", "https://dl.example.com/r/.", "https://dl.example.com/r/%2e%2e",
          "https://dl.example.com/r/.hidden.deb", "https://dl.example.com/r/a%2Fb.deb", "https://dl.example.com/r/a%2fb",
          "https://dl.example.com/r/a%20b.deb", "https://dl.example.com/r/a%00.deb", "https://dl.example.com/r/%E5%8F%91.deb",
          "https://dl.example.com/r/a%5C..%5Cb.deb",
             // decoded once only: "%41" stays
             "https://dl.example.com/r/%2541.deb", "https://dl.example.com/r/" + std::string(256, 'a')}) {
        auto r = installer_file_name(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Other) << url;
        EXPECT_TRUE(r.error().text().starts_with("invalid installer name")) << r.error();
    }
    // Text that does not parse as a URL fails with the Network kind, not Other like the name
    // refusals above.
    auto not_url = installer_file_name("not a url");
    ASSERT_FALSE(not_url);
    EXPECT_EQ(not_url.error().kind(), AppError::Kind::Network);
}

TEST(InstallerType, OnlyDebPackages) {
    // Only ".deb" is accepted, with the extension matched case-insensitively.
    EXPECT_TRUE(check_installer_type("tavik_1.2.0_amd64.deb"));
    EXPECT_TRUE(check_installer_type("tavik.DEB"));
    // The refusal shows the last extension as Some("…"), or None when there is none. So
    // "a.deb.zip" is judged by "zip", and "setup." has an empty extension.
    const std::map<std::string, std::string> refused{
        {"setup.exe", R"(Some("exe"))"},     {"setup.msi", R"(Some("msi"))"},  {"a.tar.gz", R"(Some("gz"))"},
        {"setup.", R"(Some(""))"},           {"update-installer", "None"},     {"a.deb.zip", R"(Some("zip"))"},
    };
    for (const auto& [name, shown] : refused) {
        auto r = check_installer_type(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(), "unsupported installer file type: " + shown);
    }
}

TEST(InstallerChecksum, VerificationNamesBothDigests) {
    EXPECT_TRUE(verify_installer_checksum(kDigest, kDigest));
    // On a mismatch, the text names the expected digest first and the computed one second.
    auto r = verify_installer_checksum(kDigest, std::string(64, '0'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "downloaded installer failed checksum verification (expected " + kDigest + ", got " + std::string(64, '0') + ")");
}

// ---- the folder -----------------------------------------------------------------------------------

TEST(DownloadFolderTest, CreatedPrivateWithItsCacheFolder) {
    tavik::testing::TempFolder tmp{"tavik-ota-folder"};
    // Opening creates the cache folder and the update folder inside it with mode 0700. A second
    // open of the same cache folder succeeds.
    auto folder = DownloadFolder::open(tmp.path() / "cache");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->path(), tmp.path() / "cache" / "tavik-upload-tool-update");
    struct stat st{};
    ASSERT_EQ(::stat(folder->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(DownloadFolder::open(tmp.path() / "cache"));
}

TEST(DownloadFolderTest, AnOpenFolderOfOursIsClosedToOthers) {
    tavik::testing::TempFolder tmp{"tavik-ota-folder"};
    fs::create_directories(tmp.path() / "tavik-upload-tool-update");
    ::chmod((tmp.path() / "tavik-upload-tool-update").c_str(), 0777);
    ASSERT_TRUE(DownloadFolder::open(tmp.path()));
    struct stat st{};
    ASSERT_EQ(::stat((tmp.path() / "tavik-upload-tool-update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Planted by someone else: a link to another folder, or a folder of another user.
TEST(DownloadFolderTest, PlantedFoldersAreRefused) {
    tavik::testing::TempFolder tmp{"tavik-ota-folder"};
    fs::create_directories(tmp.path() / "elsewhere");
    // A symlink in the update folder's place fails with the Io kind, even though it points at a
    // real folder.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "tavik-upload-tool-update");
    auto linked = DownloadFolder::open(tmp.path());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), AppError::Kind::Io);
    EXPECT_NE(linked.error().text().find("is not a real folder"), std::string::npos) << linked.error();

    // Giving the folder to another uid needs chown, which only root can do, so the rest of the
    // test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    tavik::testing::TempFolder other{"tavik-ota-folder"};
    fs::create_directories(other.path() / "tavik-upload-tool-update");
    ASSERT_EQ(::chown((other.path() / "tavik-upload-tool-update").c_str(), 65534, 65534), 0);
    auto foreign = DownloadFolder::open(other.path());
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().text().find("belongs to another user"), std::string::npos) << foreign.error();
}

// ---- the download ---------------------------------------------------------------------------------

namespace {

// One progress callback: the bytes received so far and the announced total, if any.
struct Event {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
};

class InstallerDownload : public ::testing::Test {
protected:
    // One stand-in for the whole test binary.
    StandIn& standin = StandIn::get();

    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        standin.reset();
        auto f = DownloadFolder::open(tmp.path() / "cache");
        ASSERT_TRUE(f) << f.error();
        folder.emplace(std::move(*f));
    }

    std::string serve(const std::string& path, const std::string& body, const std::map<std::string, std::string>& options = {}) {
        return standin.serve_download(path, body, options);
    }
    // Builds a download URL by hand, used as a redirect target.
    std::string url(const std::string& path) const { return "https://dl." + standin.endpoint + path; }

    Result<fs::path> get(const std::string& u, const std::string& name, const std::string& digest,
                         api::DownloadLimits limits = {}) {
        // Events are cleared so they hold only this download's progress.
        events.clear();
        return download_installer(
            http, [this](std::uint64_t d, std::optional<std::uint64_t> t) { events.push_back({d, t}); }, u, *folder,
            name, digest, limits);
    }
    // Every entry of the folder.
    std::vector<std::string> entries() const {
        // Partial files are listed too, so tests can show none were left behind. The names are
        // sorted to make comparisons stable.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder->path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    tavik::testing::TempFolder tmp{"tavik-ota-download"};
    std::optional<DownloadFolder> folder;
    api::HttpClient http = standin.client();
    std::vector<Event> events;
};

}  // namespace

// Streamed in pieces to the file, one event per piece with the announced length, hashed on the way.
TEST_F(InstallerDownload, WithALength) {
    const std::string body = fill_bytes(3 * 1024 * 1024 + 17);
    const std::string u = serve("/releases/tavik.deb", "", {{"fill", std::to_string(body.size())}});
    auto path = get(u, "tavik.deb", sha256_hex(body));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, folder->path() / "tavik.deb");
    EXPECT_EQ(read_file(*path), body);
    EXPECT_EQ(entries(), std::vector<std::string>{"tavik.deb"});
    ASSERT_GT(events.size(), 3u);
    std::uint64_t previous = 0;
    for (const auto& e : events) {
        // Every event repeats the length the response announced.
        EXPECT_EQ(e.total, body.size());
        EXPECT_GT(e.downloaded, previous);
        // Pieces, not the whole body: memory stays at one piece.
        EXPECT_LE(e.downloaded - previous, 1024u * 1024u);
        previous = e.downloaded;
    }
    // The last event reports exactly the whole body.
    EXPECT_EQ(previous, body.size());

    // The request carried the user agent and no credential or store header.
    auto log = standin.store_requests("download");
    ASSERT_EQ(log.size(), 1u);
    // The only headers allowed are Host, User-Agent and Accept.
    for (const auto& h : log[0]["headers"]) {
        std::string name = h[0];
        EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
        if (name == "User-Agent") {
            EXPECT_EQ(h[1], "TavikDesktopTool/1.1.0");
        }
    }
}

// Chunked or ended by the connection: every event has no total.
TEST_F(InstallerDownload, WithoutALength) {
    const std::string body = fill_bytes(700 * 1024);
    // "none" sends the body chunked, and "close" ends it by closing the connection. 700 KiB in
    // 100000-byte pieces gives eight pieces, so at least two events are expected.
    for (const std::string& mode : std::vector<std::string>{"none", "close"}) {
        const std::string u = serve("/releases/" + mode + ".deb", body, {{"length", mode}, {"piece", "100000"}});
        auto path = get(u, mode + ".deb", sha256_hex(body));
        ASSERT_TRUE(path) << mode << ": " << path.error();
        EXPECT_EQ(read_file(*path), body) << mode;
        ASSERT_GE(events.size(), 2u) << mode;
        for (const auto& e : events) EXPECT_FALSE(e.total.has_value()) << mode;
        EXPECT_EQ(events.back().downloaded, body.size());
    }
}

TEST_F(InstallerDownload, EmptyBody) {
    // An empty body still produces the file, with zero bytes, but no progress event.
    auto path = get(serve("/releases/empty.deb", ""), "empty.deb", sha256_hex(""));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(read_file(*path), "");
    EXPECT_TRUE(events.empty());
}

// A refused download, a transfer cut short and a checksum difference all leave the earlier
// installer of that name as it was and no partial file.
TEST_F(InstallerDownload, FailuresKeepTheOlderInstaller) {
    // An earlier installer of the same name that every failure below must leave in place.
    tavik::testing::write_file(folder->path() / "tavik.deb", "older installer");
    const std::string body = fill_bytes(512 * 1024);

    // The 404 is refused before any body is read, so there are no events.
    auto missing = get(serve("/releases/tavik.deb", body, {{"status", "404"}}), "tavik.deb", sha256_hex(body));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "network request failed: download failed with HTTP 404 Not Found");
    EXPECT_TRUE(events.empty());

    // The transfer is cut after 200000 bytes. Some progress was reported before it failed with the
    // Network kind.
    auto dropped = get(serve("/releases/tavik.deb", body, {{"drop_after", "200000"}}), "tavik.deb", sha256_hex(body));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), AppError::Kind::Network);
    EXPECT_FALSE(events.empty());

    // The whole body arrives, but the digest check fails and names both digests.
    auto mismatch = get(serve("/releases/tavik.deb", body), "tavik.deb", kDigest);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(), "downloaded installer failed checksum verification (expected " + kDigest +
                                              ", got " + sha256_hex(body) + ")");

    // After all three failures, the older installer is unchanged and no partial file remains.
    EXPECT_EQ(read_file(folder->path() / "tavik.deb"), "older installer");
    EXPECT_EQ(entries(), std::vector<std::string>{"tavik.deb"});
}

// Partial files of an attempt the program did not survive are cleared at the next start; one that
// another running instance is writing stays.
TEST_F(InstallerDownload, EarlierPartialFilesAreRemoved) {
    // This partial names the test's parent process, which is alive while the test runs, and the
    // assertion below expects it to stay.
    const std::string running = fmt::format(".partial-{}-busy", ::getppid());
    for (const std::string& name : {std::string(".partial-left-over"), std::string(".partial-2147483646-ended"), running})
        tavik::testing::write_file(folder->path() / name, "half");
    auto path = get(serve("/releases/a.deb", "abc"), "a.deb", sha256_hex("abc"));
    ASSERT_TRUE(path) << path.error();
    // The other two partials are gone, and the new installer sits next to the kept one.
    EXPECT_EQ(entries(), (std::vector<std::string>{running, "a.deb"}));
}

// Redirects are followed to http and https, at most 10; the final response's length counts.
TEST_F(InstallerDownload, Redirects) {
    const std::string body = fill_bytes(100 * 1024);
    serve("/final/a.deb", body);
    serve("/hop2", "", {{"redirect", url("/final/a.deb")}, {"status", "307"}});
    auto path = get(serve("/hop1", "", {{"redirect", url("/hop2")}}), "a.deb", sha256_hex(body));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(read_file(*path), body);
    ASSERT_FALSE(events.empty());
    // The total comes from the final response, not from a redirect.
    EXPECT_EQ(events.front().total, body.size());

    // A redirect to a scheme other than http or https fails with the Network kind.
    auto other_scheme = get(serve("/ftp", "", {{"redirect", "ftp://dl.example.com/a.deb"}}), "a.deb", sha256_hex(body));
    ASSERT_FALSE(other_scheme);
    EXPECT_EQ(other_scheme.error().kind(), AppError::Kind::Network);

    auto loop = get(serve("/loop", "", {{"redirect", url("/loop")}}), "a.deb", sha256_hex(body));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind(), AppError::Kind::Network);
    // The requests are 3 for the chain, 1 for the ftp redirect, and 11 for the loop: the first
    // request plus ten followed redirects. An eleventh redirect is not followed.
    EXPECT_EQ(standin.store_requests("download").size(), 3u + 1u + 11u);
    EXPECT_EQ(entries(), std::vector<std::string>{"a.deb"});
}

// No total deadline: a slow body that keeps moving arrives; one that stops is cut off.
TEST_F(InstallerDownload, StallLimitInsteadOfADeadline) {
    const std::string body = fill_bytes(64 * 1024);
    api::DownloadLimits limits{.stall_timeout = std::chrono::milliseconds(1000)};
    // Eight pieces of 8192 bytes come 300 ms apart. No gap reaches the 1 s stall limit, although
    // the whole transfer takes over two seconds.
    auto slow = get(serve("/slow.deb", body, {{"piece", "8192"}, {"pause_ms", "300"}}), "slow.deb", sha256_hex(body), limits);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_GE(events.size(), 8u);

    // After the first piece the body pauses for 4 s, longer than the 1 s limit.
    auto stalled = get(serve("/stall.deb", body, {{"piece", "8192"}, {"stall_after", "8192"}, {"stall_ms", "4000"}}), "stall.deb",
                       sha256_hex(body), limits);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().display(), "network request failed: download stalled: no data for 1 s");

    // Headers delayed past the limit count as a stall too, the same as a pause in the body.
    auto late_head = get(serve("/late.deb", body, {{"delay_ms", "4000"}}), "late.deb", sha256_hex(body), limits);
    ASSERT_FALSE(late_head);
    EXPECT_EQ(late_head.error().display(), "network request failed: download stalled: no data for 1 s");
    // Only the successful download is kept; the stalled ones leave no partial file.
    EXPECT_EQ(entries(), std::vector<std::string>{"slow.deb"});
}

// A body that keeps trickling never stalls; the speed floor ends it and nothing is kept.
TEST_F(InstallerDownload, ATrickleFailsAtTheSpeedFloor) {
    const std::string body = fill_bytes(200);
    // The stall limit is set to 60 s so the speed floor ends the download first.
    api::DownloadLimits limits{.stall_timeout = std::chrono::seconds(60),
                               .speed_floor = {.bytes_per_second = 1024, .window = std::chrono::milliseconds(1000)}};
    // One byte every 50 ms is about 20 bytes a second, far under 1024 bytes a second over the 1 s
    // window.
    auto trickled = get(serve("/trickle.deb", body, {{"piece", "1"}, {"pause_ms", "50"}}), "trickle.deb", sha256_hex(body),
                        limits);
    ASSERT_FALSE(trickled);
    EXPECT_EQ(trickled.error().kind(), AppError::Kind::Network);
    EXPECT_EQ(trickled.error().display(), "network request failed: download too slow: under 1024 bytes/s for 1 s");
    // Nothing is kept, not even a partial file.
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Over the cap: refused from the announced length before anything is written, or cut off when an
// unannounced body grows past it.
TEST_F(InstallerDownload, SizeCap) {
    const std::string body = fill_bytes(300 * 1024);
    // The cap is 200 × 1024 = 204800 bytes, the number the error text names.
    api::DownloadLimits limits{.max_bytes = 200 * 1024};
    const std::string text = "network request failed: download exceeds the size limit of 204800 bytes";

    // The announced 300 KiB length is over the cap, so the download fails before any progress.
    auto announced = get(serve("/big.deb", body), "big.deb", sha256_hex(body), limits);
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().display(), text);
    EXPECT_TRUE(events.empty());

    // The header claims 50 << 30 bytes (50 GiB), and that alone is enough to refuse, even though
    // the real body is smaller.
    auto lying = get(serve("/lying.deb", body, {{"content_length", std::to_string(50ull << 30)}}), "lying.deb",
                     sha256_hex(body), limits);
    ASSERT_FALSE(lying);
    EXPECT_EQ(lying.error().display(), text);
    EXPECT_TRUE(events.empty());

    // With no announced length, the body is cut off while streaming. The last event never passes
    // the cap.
    auto chunked = get(serve("/chunked.deb", body, {{"length", "none"}}), "chunked.deb", sha256_hex(body), limits);
    ASSERT_FALSE(chunked);
    EXPECT_EQ(chunked.error().display(), text);
    EXPECT_FALSE(events.empty());
    EXPECT_LE(events.back().downloaded, limits.max_bytes);

    // A body of exactly the cap is accepted, so the limit is inclusive.
    EXPECT_TRUE(get(serve("/exact.deb", body.substr(0, 200 * 1024)), "exact.deb", sha256_hex(body.substr(0, 200 * 1024)),
                    limits));
    // Only the body at the cap is kept; every refused download left nothing behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"exact.deb"});
}
