// The transfers of one task over one slow link that they share: a loopback shaped to a steady
// rate with a drop-tail queue, in a network namespace of its own (the upload_shared_link suite
// sets it up through tests/support/shaped_lo.sh; elsewhere these tests skip). The limits are
// the program's own scaled by the link's rate against 2 KiB/s, so a few seconds here stand for
// a minute there: requests at once must all complete, and a link that takes nothing must still
// fail every file in bounded time.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/clock.hpp"
#include "support/files.hpp"
#include "support/standin.hpp"
#include "upload/tasks.hpp"
#include "upload/transfer.hpp"

using namespace tavik;
using namespace tavik::upload;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::uint64_t KiB = 1024;

// Bytes per second of the shaped loopback; none outside the shaped suite.
std::optional<std::uint64_t> shaped_rate() {
    const char* v = std::getenv("TAVIK_SHAPED_LINK_BPS");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::strtoull(v, nullptr, 10);
}

class SharedLinkTest : public tavik::testing::StandInSuite {
protected:
    static void SetUpTestSuite() {
        if (shaped_rate()) StandInSuite::SetUpTestSuite();
    }
    void SetUp() override {
        if (!shaped_rate())
            GTEST_SKIP() << "needs a shaped loopback: runs in the upload_shared_link suite (a network namespace with tc)";
        StandInSuite::SetUp();
    }
    void prepare() override { standin->sign_in(*auth); }

    // The program's limits (10 s to connect, 60 s without a byte, 1 KiB/s over 60 s) scaled to
    // the link: the same share of a link `scale` times faster than 2 KiB/s.
    double scale() const { return static_cast<double>(*shaped_rate()) / (2 * KiB); }
    std::chrono::milliseconds scaled(std::chrono::milliseconds d) const {
        return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) / scale()));
    }
    std::unique_ptr<TosClient> client() {
        auto http = api::HttpClient::build(
            {.connect_timeout = scaled(10s), .extra_ca_file = standin->ca_file, .connect_to = {standin->connect_to()}});
        if (!http) throw std::runtime_error(http.error().display());
        DataTransferLimits limits{.stall_timeout = scaled(60s),
                                  .speed_floor = {.bytes_per_second = static_cast<std::uint64_t>(1024 * scale()),
                                                  .window = scaled(60s)}};
        return std::make_unique<TosClient>(standin->backend, std::move(*http), auth, real_clock(), limits);
    }

    // A task of `count` CSV files of `size` bytes, pinned to the current storage.
    std::shared_ptr<UploadTask> task_of(const TosClient& tos, const std::string& name, std::size_t count,
                                        std::uint64_t size) {
        auto config = tos.get_collector_upload_config();
        if (!config) throw std::runtime_error(config.error().display());
        UploadTask::Init init{.id = name, .pin = StoragePin::of(*config)};
        for (std::size_t i = 0; i < count; ++i) {
            const auto path = standin->dir() / "files" / (name + std::to_string(i) + ".csv");
            std::string bytes = "t,x\n";
            bytes.resize(size, static_cast<char>('0' + i));
            tavik::testing::write_file(path, bytes);
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0);
            init.files.push_back(UploadFileProgress{.path = path.string(),
                                                    .key = "raw/" + name + std::to_string(i) + ".csv",
                                                    .size = size,
                                                    .queued = stamp_of(st),
                                                    .real_path = std::filesystem::canonical(path).string()});
            init.total_bytes += size;
        }
        return std::make_shared<UploadTask>(std::move(init), clock);
    }

    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    runtime::SteadyMonoClock clock;
};

}  // namespace

// One file alone, three at once, one file of four parts at once: every file completes, each
// request that starved while the others moved having waited for the link rather than failed.
// A store that takes no more bytes (the link delivers nothing) still fails every file within
// its attempts' limits; a cancel reaches requests in flight and those waiting for the link.
TEST_F(SharedLinkTest, RequestsSharingASlowLinkCompleteAndADeadLinkStillFails) {
    enum class Then { Nothing, DeliverNothing, Cancel };
    const std::uint64_t unit = static_cast<std::uint64_t>(6 * KiB * scale());
    const struct {
        const char* name;
        std::size_t files;
        std::uint64_t size;
        UploadConfig config;
        Then then;
        UploadFileStatus status;
    } cases[] = {
        {"one", 1, unit, {.file_concurrency = 1, .max_retries = 1}, Then::Nothing, UploadFileStatus::Completed},
        {"three", 3, unit, {.file_concurrency = 3, .max_retries = 1}, Then::Nothing, UploadFileStatus::Completed},
        {"parts", 1, 4 * unit, {.multipart_threshold = unit, .chunk_size = unit, .part_concurrency = 4, .max_retries = 1}, Then::Nothing,
         UploadFileStatus::Completed},
        {"dead", 3, unit, {.file_concurrency = 3, .max_retries = 0}, Then::DeliverNothing, UploadFileStatus::Failed},
        {"cancel", 3, unit, {.file_concurrency = 3}, Then::Cancel, UploadFileStatus::Uploading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin->reset();
        standin->sign_in(*auth);
        // The store reads one byte a second: what the kernels hold is all that ever moves.
        if (c.then == Then::DeliverNothing)
            standin->control(api::Method::Post, "/__control/store/config", {{"slow_read_bps", 1}});
        auto tos = client();
        auto task = task_of(*tos, c.name, c.files, c.size);
        TransferContext ctx{.tos = *tos,
                            .config = c.config,
                            .spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); }};
        const auto started = std::chrono::steady_clock::now();
        auto running = std::async(std::launch::async, [&] { transfer_files(*task, ctx, c.config.file_concurrency); });

        // The bound: a dead link fails each attempt within two windows of the limits (the first
        // passes on what the kernels took), after one more attempt's time for a request that
        // waited behind another; a cancel within seconds; else the link's time for every byte
        // several times over.
        auto bound = scaled(std::chrono::seconds(10 * c.files * c.size / (2 * KiB)));
        if (c.then == Then::DeliverNothing) bound = (c.config.max_retries + 2) * 2 * scaled(60s) + 2s;
        if (c.then == Then::Cancel) {
            std::this_thread::sleep_for(scaled(30s));
            task->request_cancel();
            bound = scaled(30s) + 3s;
        }
        if (running.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the transfers did not end within " << bound.count() << " ms";
            task->request_cancel();
            running.wait();
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        RecordProperty(std::string(c.name) + "_ms", static_cast<int>(took.count()));
        std::cerr << c.name << ": " << took.count() << " ms\n";
        if (c.then == Then::DeliverNothing) standin->control(api::Method::Post, "/__control/store/config", {{"slow_read_bps", nullptr}});

        auto p = snapshot_upload_progress(*task);
        for (std::size_t i = 0; i < c.files; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p.files[i].status, c.status) << p.files[i].error.value_or("");
            if (c.status == UploadFileStatus::Failed) {
                const std::string error = p.files[i].error.value_or("");
                EXPECT_TRUE(error.find("no data moved") != std::string::npos ||
                            error.find("transfer too slow") != std::string::npos ||
                            error.find("Timeout was reached") != std::string::npos)
                    << error;
            }
        }
        if (c.status == UploadFileStatus::Completed) {
            EXPECT_EQ(p.uploaded_bytes, c.files * c.size);
        }
        if (c.then == Then::Cancel) {
            EXPECT_EQ(p.uploaded_bytes, 0u);
        }
    }
}
