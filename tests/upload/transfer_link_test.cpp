// One file's transfer against the stand-in store reading request bodies as a slow link delivers
// them: a cancel stops the request in flight, a slow but steady link never trips the stall limit
// or the speed floor, and the file's progress moves while its bytes go out. Also bodies read from
// a slow card: a cancel stops them too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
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
constexpr std::uint64_t MiB = 1024 * KiB;

#ifdef TAVIK_TEST_BUILD
// A card that delivers `bytes_per_second` to all its readers together, while it is in place: each
// piece of a body waits for the pieces asked for before it, as reads of one slow device queue.
class SlowCard {
public:
    explicit SlowCard(double bytes_per_second) : bytes_per_second_(bytes_per_second) {
        set_body_read_pace([this](std::size_t n) { read(n); });
    }
    SlowCard(const SlowCard&) = delete;
    SlowCard& operator=(const SlowCard&) = delete;
    ~SlowCard() { set_body_read_pace(nullptr); }

    // Bytes asked of the card so far, read or still waiting.
    std::uint64_t asked() const { return asked_.load(); }

private:
    void read(std::size_t n) {
        asked_ += n;
        std::chrono::steady_clock::time_point done;
        {
            std::lock_guard lk(mu_);
            const auto takes = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(n) / bytes_per_second_));
            busy_until_ = std::max(busy_until_, std::chrono::steady_clock::now()) + takes;
            done = busy_until_;
        }
        std::this_thread::sleep_until(done);
    }

    const double bytes_per_second_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point busy_until_{};
    std::atomic<std::uint64_t> asked_{0};
};
#endif

class SlowLinkTest : public tavik::testing::StandInSuite {
protected:
    void prepare() override { standin->sign_in(*auth); }

    // The store reads every body at this many bytes per second (none: at full speed).
    void read_at(std::optional<std::uint64_t> bps) {
        standin->control(api::Method::Post, "/__control/store/config",
                         {{"slow_read_bps", bps ? Json(*bps) : Json(nullptr)}});
    }

    std::unique_ptr<TosClient> client(DataTransferLimits limits) {
        return std::make_unique<TosClient>(standin->backend, standin->client(), auth, real_clock(), limits);
    }

    // A task of one CSV file of `size` bytes under each key, pinned to the current storage.
    std::shared_ptr<UploadTask> task_of(const TosClient& tos, const std::vector<std::string>& keys, std::uint64_t size) {
        auto config = tos.get_collector_upload_config();
        if (!config) throw std::runtime_error(config.error().display());
        UploadTask::Init init{.id = keys.front(), .pin = StoragePin::of(*config)};
        for (const auto& key : keys) {
            const auto path = file_path(key);
            std::string bytes = "t,x\n";
            bytes.resize(size, '1');
            tavik::testing::write_file(path, bytes);
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0);
            init.files.push_back(UploadFileProgress{.path = path.string(),
                                                    .key = "raw/" + key + ".csv",
                                                    .size = size,
                                                    .queued = stamp_of(st),
                                                    .real_path = std::filesystem::canonical(path).string()});
            init.total_bytes += size;
        }
        return std::make_shared<UploadTask>(std::move(init), clock);
    }
    std::shared_ptr<UploadTask> task_of(const TosClient& tos, const std::string& key, std::uint64_t size) {
        return task_of(tos, std::vector<std::string>{key}, size);
    }

    std::filesystem::path file_path(const std::string& key) const { return standin->dir() / "files" / (key + ".csv"); }

    // The folder of the files is moved away and another put in its place, holding copies of the
    // same size and modification time.
    void swap_folder() {
        const auto folder = standin->dir() / "files";
        const auto old = standin->dir() / ("files.old" + std::to_string(++swaps_));
        std::filesystem::rename(folder, old);
        std::filesystem::create_directory(folder);
        for (const auto& e : std::filesystem::directory_iterator(old)) {
            const auto copy = folder / e.path().filename();
            std::filesystem::copy_file(e.path(), copy);
            struct stat st {};
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        }
    }

    static TransferContext context(const TosClient& tos, UploadConfig config) {
        return {.tos = tos, .config = config, .spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); }};
    }

    // Runs the file's transfer on a thread of its own.
    std::future<void> start(UploadTask& task, const TosClient& tos, UploadConfig config) {
        return std::async(std::launch::async, [&task, &tos, config] {
            const TransferContext ctx = context(tos, config);
            upload_one_file(task, ctx, 0);
        });
    }

    // Runs every file's transfer as the runner does, `file_concurrency` at once, on a thread of its own.
    std::future<void> start_all(UploadTask& task, const TosClient& tos, UploadConfig config) {
        return std::async(std::launch::async, [&task, &tos, config] {
            const TransferContext ctx = context(tos, config);
            transfer_files(task, ctx, static_cast<std::size_t>(config.file_concurrency));
        });
    }

    // Waits (bounded) until the store is reading a body of this operation.
    bool wait_in_flight(const std::string& op) {
        for (int i = 0; i < 400; ++i) {
            auto gauge = standin->control(api::Method::Get, "/__control/store/inflight");
            if (gauge.contains(op) && gauge[op]["now"].get<int>() > 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits for the transfer; one that outlives `bound` is let finish at full speed, so the
    // test fails rather than hangs.
    void finish(std::future<void>& running, std::chrono::seconds bound) {
        if (running.wait_for(bound) == std::future_status::ready) return;
        ADD_FAILURE() << "the transfer did not end within " << bound.count() << " s";
        read_at(std::nullopt);
        running.wait();
    }

    // Cancels the task and waits for its transfer as finish() does; how long that took, also
    // recorded as the test's `name`_cancel_ms.
    std::chrono::steady_clock::duration cancel(UploadTask& task, std::future<void>& running, std::chrono::seconds bound,
                                               const std::string& name) {
        const auto asked = std::chrono::steady_clock::now();
        task.request_cancel();
        finish(running, bound);
        const auto took = std::chrono::steady_clock::now() - asked;
        RecordProperty(name + "_cancel_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        return took;
    }

    bool stored(const std::string& key) {
        for (const auto& o : standin->control(api::Method::Get, "/__control/store/objects"))
            if (o["key"] == key) return true;
        return false;
    }

    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    runtime::SteadyMonoClock clock;
    int swaps_ = 0;
};

}  // namespace

// At a few hundred bytes per second the body in flight would take minutes; the cancel ends it
// within seconds, nothing is stored, the multipart upload is aborted and the file stays
// uploading with nothing counted.
TEST_F(SlowLinkTest, ACancelStopsTheRequestInFlight) {
    const struct {
        const char* name;
        UploadConfig config;
        const char* op;
    } cases[] = {
        {"single", {}, "put_object"},
        {"multipart", {.multipart_threshold = 32 * KiB, .chunk_size = 32 * KiB, .part_concurrency = 2}, "upload_part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        read_at(300);
        auto tos = client({});
        auto task = task_of(*tos, c.name, 64 * KiB);
        auto running = start(*task, *tos, c.config);
        ASSERT_TRUE(wait_in_flight(c.op));
        std::this_thread::sleep_for(300ms);

        EXPECT_LT(cancel(*task, running, 10s, c.name), 10s);

        auto p = snapshot_upload_progress(*task);
        EXPECT_EQ(p.files[0].status, UploadFileStatus::Uploading);
        EXPECT_EQ(p.files[0].uploaded, 0u);
        EXPECT_EQ(p.uploaded_bytes, 0u);
        read_at(std::nullopt);
        EXPECT_FALSE(stored(task->files[0].key));
        EXPECT_TRUE(standin->control(api::Method::Get, "/__control/store/uploads").empty());
    }
}

// The body is far larger than what the kernels hold ahead of the store, whose reading is the
// link: counted as handed to the kernel, the body's tail would drain with the count still and
// trip the 2 s stall limit. Counted as acknowledged, it moves, and so does the file's progress.
TEST_F(SlowLinkTest, ASlowSteadyLinkCompletesWithProgressMoving) {
    read_at(64 * KiB);
    auto tos = client({.stall_timeout = 2s});
    const std::uint64_t size = 768 * KiB;
    auto task = task_of(*tos, "steady", size);
    auto running = start(*task, *tos, {});

    std::uint64_t seen_moving = 0;  // a figure seen between nothing and everything
    while (running.wait_for(100ms) != std::future_status::ready) {
        auto p = snapshot_upload_progress(*task);
        if (p.files[0].uploaded > 0 && p.files[0].uploaded < size && p.uploaded_bytes == p.files[0].uploaded)
            seen_moving = std::max(seen_moving, p.files[0].uploaded);
    }
    auto p = snapshot_upload_progress(*task);
    EXPECT_EQ(p.files[0].status, UploadFileStatus::Completed) << p.files[0].error.value_or("");
    EXPECT_EQ(p.files[0].uploaded, size);
    EXPECT_EQ(p.uploaded_bytes, size);
    EXPECT_GT(seen_moving, size / 4) << "the progress sat still while the body went out";
    EXPECT_TRUE(stored("raw/steady.csv"));
}

// The store reads each body on its own at 16 KiB/s, below the 24 KiB/s floor; three parts at once
// make 48 KiB/s on the link. The floor is judged on the link as a whole, which keeps above it,
// though each part alone falls below.
TEST_F(SlowLinkTest, TheSpeedFloorIsJudgedOnTheWholeLink) {
    read_at(16 * KiB);
    auto tos = client({.stall_timeout = 10s, .speed_floor = {.bytes_per_second = 24 * KiB, .window = 6s}});
    const std::uint64_t size = 3 * 160 * KiB;
    auto task = task_of(*tos, "shared", size);
    auto running = start(*task, *tos,
                         {.multipart_threshold = 160 * KiB, .chunk_size = 160 * KiB, .part_concurrency = 3, .max_retries = 0});
    finish(running, 120s);
    auto p = snapshot_upload_progress(*task);
    EXPECT_EQ(p.files[0].status, UploadFileStatus::Completed) << p.files[0].error.value_or("");
    EXPECT_EQ(p.uploaded_bytes, size);
}

// One file at a time: while the first is held at the store, the second's body is read and hashed
// ahead of its turn. It goes out only while the file is still the one queued; a cancel sends
// nothing more and leaves the rest pending; otherwise every body arrives under its own hash (the
// store checks it against the bytes).
TEST_F(SlowLinkTest, ABodyReadAheadGoesOutOnlyWhileItsFileIsUnchanged) {
    enum class Then { Nothing, Rewrite, Swap, Cancel };
    const std::string changed = "upload failed: file changed since it was queued";
    const struct {
        const char* name;
        Then then;
        UploadFileStatus a, b, c;
        std::string b_error, c_error;
    } cases[] = {
        {"untouched", Then::Nothing, UploadFileStatus::Completed, UploadFileStatus::Completed,
         UploadFileStatus::Completed, "", ""},
        {"rewritten", Then::Rewrite, UploadFileStatus::Completed, UploadFileStatus::Failed, UploadFileStatus::Completed,
         changed, ""},
        // The second's body was read ahead, the third's is read in its turn: one verdict for both.
        {"swapped", Then::Swap, UploadFileStatus::Completed, UploadFileStatus::Failed, UploadFileStatus::Failed,
         changed, changed},
        {"cancelled", Then::Cancel, UploadFileStatus::Uploading, UploadFileStatus::Pending, UploadFileStatus::Pending,
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin->reset();
        standin->sign_in(*auth);
        auto tos = client({});
        const std::string name = c.name;
        const std::vector<std::string> keys = {name + "-a", name + "-b", name + "-c"};
        auto task = task_of(*tos, keys, 48 * KiB);
        standin->control(api::Method::Post, "/__control/store/hold", {{"op", "put_object"}, {"key", "raw/" + keys[0] + ".csv"}});

        TransferContext ctx{.tos = *tos,
                            .config = {.file_concurrency = 1},
                            .spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); }};
        auto running = std::async(std::launch::async, [&] { transfer_files(*task, ctx, 1); });
        // The first body is at the gate and the second has a buffer of its own: it is being read.
        bool read_ahead = false;
        for (int i = 0; i < 400 && !read_ahead; ++i) {
            read_ahead = standin->control(api::Method::Get, "/__control/store/held").value("put_object", 0) == 1 &&
                         ctx.buffers->mapped() == 2;
            if (!read_ahead) std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(read_ahead);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(snapshot_upload_progress(*task).files[1].status, UploadFileStatus::Pending);

        if (c.then == Then::Rewrite) tavik::testing::write_file(file_path(keys[1]), std::string(48 * KiB, '2'));
        if (c.then == Then::Swap) swap_folder();
        if (c.then == Then::Cancel) task->request_cancel();
        standin->control(api::Method::Post, "/__control/store/release", {{"op", "put_object"}});
        finish(running, 30s);

        auto p = snapshot_upload_progress(*task);
        EXPECT_EQ(p.files[0].status, c.a) << p.files[0].error.value_or("");
        EXPECT_EQ(p.files[1].status, c.b) << p.files[1].error.value_or("");
        EXPECT_EQ(p.files[1].error.value_or(""), c.b_error);
        EXPECT_EQ(p.files[2].status, c.c) << p.files[2].error.value_or("");
        EXPECT_EQ(p.files[2].error.value_or(""), c.c_error);
        // (The first body reached the store whole before the cancel; whether it keeps it is the store's.)
        for (std::size_t i = 1; i < keys.size(); ++i)
            EXPECT_EQ(stored("raw/" + keys[i] + ".csv"), p.files[i].status == UploadFileStatus::Completed) << keys[i];
    }
}

// Seven parts are stored and then the eighth fails, or the completion does, with no retries: the
// upload is aborted, and the file's figure goes back with the task's.
// The task's figure falls back by the parts that went out; the file's own figure keeps how far it
// got.
TEST_F(SlowLinkTest, AFailedMultipartFileGivesItsSentBytesBackToTheTask) {
    const struct {
        const char* name;
        Json fault;
        std::uint64_t file_uploaded;
    } cases[] = {
        {"part", {{"op", "upload_part"}, {"part_number", 8}, {"status", 500}}, 7 * 64 * KiB},
        {"completion", {{"op", "complete_multipart_upload"}, {"status", 500}}, 8 * 64 * KiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin->reset();
        standin->sign_in(*auth);
        auto tos = client({});
        auto task = task_of(*tos, c.name, 8 * 64 * KiB);
        standin->store_fault(c.fault);
        auto running =
            start(*task, *tos, {.multipart_threshold = 64 * KiB, .chunk_size = 64 * KiB, .part_concurrency = 1, .max_retries = 0});
        finish(running, 30s);

        auto p = snapshot_upload_progress(*task);
        EXPECT_EQ(p.files[0].status, UploadFileStatus::Failed);
        EXPECT_EQ(p.files[0].uploaded, c.file_uploaded);
        EXPECT_EQ(p.uploaded_bytes, 0u);
        EXPECT_FALSE(stored(task->files[0].key));
        EXPECT_TRUE(standin->control(api::Method::Get, "/__control/store/uploads").empty());
    }
}

#ifdef TAVIK_TEST_BUILD
// A card that delivers 4 MiB/s to all reads together: whole bodies of 8 MiB, three to six read at
// once, would hold a cancel for 6 to 12 s. Read in pieces, the lanes, the readers ahead and the
// parts stop at the cancel and a lane waiting for a body read ahead stops waiting; nothing is
// stored, every multipart upload is aborted and no file has failed.
TEST_F(SlowLinkTest, ACancelStopsBodiesReadFromASlowCard) {
    const struct {
        const char* name;
        std::size_t files;
        UploadConfig config;
    } cases[] = {
        {"lanes", 3, {}},
        {"ahead", 8, {}},
        {"parts", 3, {.multipart_threshold = 4 * MiB, .chunk_size = 4 * MiB, .part_concurrency = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tos = client({});
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < c.files; ++i) keys.push_back(std::string("card-") + c.name + std::to_string(i));
        auto task = task_of(*tos, keys, 8 * MiB);

        SlowCard card(4.0 * MiB);
        auto running = start_all(*task, *tos, c.config);
        for (int i = 0; i < 400 && card.asked() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GT(card.asked(), 0u) << "the bodies are not being read";
        std::this_thread::sleep_for(500ms);

        EXPECT_LT(cancel(*task, running, 30s, c.name), 2s);

        auto p = snapshot_upload_progress(*task);
        EXPECT_EQ(p.uploaded_bytes, 0u);
        for (const auto& f : p.files) {
            EXPECT_TRUE(f.status == UploadFileStatus::Pending || f.status == UploadFileStatus::Uploading) << f.key;
            EXPECT_FALSE(stored(f.key)) << f.key;
        }
        EXPECT_TRUE(standin->control(api::Method::Get, "/__control/store/uploads").empty());
    }
}
#endif

// Body buffers come back to the pool and are taken again; a size that no free buffer fits
// replaces one, so no more are mapped than were in use at once.
TEST(TransferBuffersTest, ReusedAndNoMoreThanWereInUseAtOnce) {
    constexpr std::size_t MiB = 1024 * 1024;
    auto pool = std::make_shared<TransferBuffers>();
    const char* first = nullptr;
    {
        auto a = TransferBuffers::take(pool, 8 * MiB);
        auto b = TransferBuffers::take(pool, 8 * MiB);
        ASSERT_TRUE(a.has_value() && b.has_value());
        first = a->data();
        a->data()[8 * MiB - 1] = 'x';
        EXPECT_EQ(a->size(), 8 * MiB);
        EXPECT_EQ(pool->mapped(), 2u);
    }
    {
        auto c = TransferBuffers::take(pool, 5 * MiB);
        auto d = TransferBuffers::take(pool, 8 * MiB);
        ASSERT_TRUE(c.has_value() && d.has_value());
        EXPECT_TRUE(c->data() == first || d->data() == first);
        EXPECT_EQ(c->size(), 5 * MiB);
        EXPECT_EQ(pool->mapped(), 2u);
    }
    {
        auto big = TransferBuffers::take(pool, 12 * MiB);
        ASSERT_TRUE(big.has_value());
        EXPECT_EQ(pool->mapped(), 2u) << "a free buffer too small for it makes way";
        auto empty = TransferBuffers::take(pool, 0);
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->view(), "");
        EXPECT_EQ(pool->mapped(), 2u);
    }
}
