#include "upload/transfer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/huge_pages.hpp"
#include "core/log.hpp"
#include "core/runtime/helper_group.hpp"
#include "core/text.hpp"
#include "guard/screen.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::manager");

constexpr std::chrono::milliseconds kMaxBackoff{30'000};
constexpr std::uint64_t kBaseBackoffMs = 300;

AppError changed_error() { return AppError::upload("file changed since it was queued"); }

// At most this much of a body is read at once: several lanes and readers share a card that may
// deliver only a few MB/s, and each finishes its piece before it sees a cancel.
constexpr std::size_t kReadPiece = 512 * 1024;

#ifdef TAVIK_TEST_BUILD
std::mutex g_pace_mu;
std::shared_ptr<const std::function<void(std::size_t)>> g_pace;

void pace_body_read(std::size_t length) {
    std::shared_ptr<const std::function<void(std::size_t)>> pace;
    {
        std::lock_guard lk(g_pace_mu);
        pace = g_pace;
    }
    if (pace) (*pace)(length);
}
#else
void pace_body_read(std::size_t) {}
#endif

// One open file from a drive: never a link, never a FIFO or device; read by offset, so parts
// running side by side share the handle.
class SourceFile {
public:
    // An absolute path is walked from "/" one component at a time, no link followed: it is the
    // path the file really had when queued, so a link met now was put there since.
    static Result<SourceFile> open(const std::string& path) {
        UniqueFd fd;
        if (std::filesystem::path(path).is_absolute()) {
            auto opened = open_file_nofollow(path);
            if (!opened) {
                if (opened.error().is_link()) return fail(changed_error());
                return fail(from_io_error(opened.error().os_errno));
            }
            fd = std::move(*opened);
        } else {
            int raw;
            do raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            while (raw < 0 && errno == EINTR);
            if (raw < 0) return fail(from_io_error(errno));
            fd = UniqueFd(raw);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(from_io_error(errno));
        if (!S_ISREG(st.st_mode)) return fail(AppError::io(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file"));
        return SourceFile(std::move(fd));
    }

    Result<FileStamp> stamp() const {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return fail(from_io_error(errno));
        return stamp_of(st, fd_.get());
    }

    // Exactly `length` bytes from `offset` into `data`; a file that ends earlier fails with
    // "early eof". Read a piece at a time, so that `stop` (`Cancelled`) is heeded within a
    // piece's read even where a whole body takes seconds, as from a slow card.
    Status read_exact(std::uint64_t offset, char* data, std::size_t length, const std::stop_token& stop) const {
        std::size_t done = 0;
        while (done < length) {
            if (stop.stop_requested()) return fail(AppError::cancelled());
            const std::size_t piece = std::min(length - done, kReadPiece);
            pace_body_read(piece);
            const ssize_t r = ::pread(fd_.get(), data + done, piece, static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return fail(from_io_error(errno));
            }
            if (r == 0) return fail(AppError::io("early eof"));
            done += static_cast<std::size_t>(r);
        }
        return {};
    }

    // Both handles lead to one file (device and inode, as the kernel numbers it while both are
    // open).
    bool same_file(const SourceFile& other) const {
        struct stat a {}, b {};
        return ::fstat(fd_.get(), &a) == 0 && ::fstat(other.fd_.get(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

private:
    explicit SourceFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The file as opened must be the file as queued (the same device and inode, its size, mtime and
// change time unchanged), and still so after its last byte was read.
Status check_unchanged(const SourceFile& file, const std::optional<FileStamp>& queued) {
    auto now = file.stamp();
    if (!now) return fail(std::move(now.error()));
    if (!queued || *now != *queued) return fail(changed_error());
    return {};
}

Status rescreen_first_chunk(std::string_view key, std::string_view bytes) {
    if (auto reason = guard::check_file_content(key, bytes.substr(0, std::min(bytes.size(), guard::kScreenHeaderBytes))))
        return fail(AppError::upload(fmt::format("安全检查未通过 {}: {}", key, *reason)));
    return {};
}

Sleeper task_sleeper(UploadTask& task) {
    return [&task](std::chrono::milliseconds d) {
        return task.clock.sleep_until(task.clock.now() + d, task.cancel_token());
    };
}

// As with_retries, and an attempt that sets `last` (a failed read, a refused screen) is not retried.
template <class T, class Op>
Result<T> retry_unless_last(std::uint32_t max_retries, const Sleeper& sleep, Op op) {
    for (std::uint32_t n = 0;; ++n) {
        bool last = false;
        Result<T> r = op(last);
        if (r || last || r.error().kind() == AppError::Kind::Cancelled || n >= max_retries) return r;
        if (!sleep(backoff_delay(n + 1))) return fail(AppError::cancelled());
    }
}

// The body bytes of one request that the store has acknowledged, shown in the file's and the
// task's progress while the request runs, so a large body on a slow link does not sit at zero
// until its last byte. Taken back when the attempt fails; a request that succeeded is counted
// by its whole length instead (`keep_as`).
class SentBytes {
public:
    SentBytes(UploadTask& task, std::size_t index) : task_(task), index_(index) {}
    SentBytes(const SentBytes&) = delete;
    SentBytes& operator=(const SentBytes&) = delete;
    ~SentBytes() { take_back(); }

    // For the request: the task's cancel ends it, and its acknowledged bytes land here. Runs
    // on the thread that sends, as the request does.
    TransferWatch watch() {
        return {.stop = task_.cancel_token(), .on_body_sent = [this](std::uint64_t n) { grow(n); }};
    }

    void take_back() {
        if (shown_ == 0) return;
        task_.subtract_uploaded(shown_);
        adjust_file(-static_cast<std::int64_t>(shown_));
        shown_ = 0;
    }

    // The request succeeded: the task counts `total` for it, and the file shows it until the
    // bytes are collected into its own figure.
    void keep_as(std::uint64_t total) {
        if (total >= shown_) task_.uploaded_bytes.fetch_add(total - shown_);
        else task_.subtract_uploaded(shown_ - total);
        adjust_file(static_cast<std::int64_t>(total) - static_cast<std::int64_t>(shown_));
        shown_ = 0;
    }

private:
    void grow(std::uint64_t n) {
        if (n <= shown_) return;
        task_.uploaded_bytes.fetch_add(n - shown_);
        adjust_file(static_cast<std::int64_t>(n - shown_));
        shown_ = n;
    }

    void adjust_file(std::int64_t by) {
        std::lock_guard lk(task_.mu);
        if (index_ >= task_.files.size()) return;
        auto& f = task_.files[index_];
        if (by >= 0) f.sending += static_cast<std::uint64_t>(by);
        else f.sending -= std::min(f.sending, static_cast<std::uint64_t>(-by));
    }

    UploadTask& task_;
    std::size_t index_;
    std::uint64_t shown_ = 0;
};

// One data request over the task's link: a failure for want of the link while other requests of
// the task moved is not an attempt; the request waits for room and goes again.
template <class T>
Result<T> over_link(const TransferContext& ctx, UploadTask& task, SentBytes& sent,
                    const std::function<Result<T>(TransferWatch)>& send) {
    LinkShare::Flow flow(*ctx.link);
    for (;;) {
        if (!flow.enter(task.cancel_token())) return fail(AppError::cancelled());
        sent.take_back();
        bool short_of_link = false;
        TransferWatch watch = sent.watch();
        watch.on_body_sent = [&flow, shown = std::move(watch.on_body_sent)](std::uint64_t n) {
            shown(n);
            flow.moved();
        };
        watch.on_link_short = [&short_of_link] { short_of_link = true; };
        Result<T> r = send(std::move(watch));
        if (!flow.leave(r.has_value(), short_of_link)) return r;
        log::info(kLogTarget, "waiting for the link shared with the task's other transfers: {}", r.error().display());
    }
}

// A single request's body read and hashed before its file's turn, with the handle it was read from
// (held open, so the file it came from can still be told in its turn).
struct PreparedBody {
    SourceFile file;
    TransferBuffers::Lease bytes;
    std::string payload_hash;
};

struct FileJob {
    UploadTask& task;
    const TransferContext& ctx;
    std::size_t index;
    std::string path{}, key{}, content_type{};
    std::uint64_t size = 0;
    std::optional<FileStamp> queued{};

    void set_uploaded_at_most(std::uint64_t n) { collect_sent(n, 0); }

    // The file's own figure rises to `n` (at most its size) as `kept` bytes that were shown
    // while sending are taken into it.
    void collect_sent(std::uint64_t n, std::uint64_t kept) {
        std::lock_guard lk(task.mu);
        if (index < task.files.size()) {
            auto& f = task.files[index];
            f.uploaded = std::max(f.uploaded, std::min(n, f.size));
            f.sending -= std::min(f.sending, kept);
        }
    }

    Status verify() {
        return with_retries<void>(ctx.config.max_retries, task_sleeper(task), [&]() -> Status {
            auto length = ctx.tos.head_object(key, &task.pin);
            if (!length) return fail(std::move(length.error()));
            if (!*length)
                return fail(AppError::upload(
                    fmt::format("TOS verification failed for {}: object is not readable after upload", key)));
            if (**length != size)
                return fail(AppError::upload(fmt::format("TOS verification size mismatch for {}: expected {} bytes, got {}",
                                                         key, size, **length)));
            return {};
        });
    }

    // The object at the key is a multipart object of `parts` parts with the queued length.
    Status verify_completed(std::size_t parts) {
        return with_retries<void>(ctx.config.max_retries, task_sleeper(task), [&]() -> Status {
            auto head = ctx.tos.head_object_with_etag(key, &task.pin);
            if (!head) return fail(std::move(head.error()));
            if (!*head || !(*head)->size)
                return fail(AppError::upload(
                    fmt::format("TOS verification failed for {}: object is not readable after upload", key)));
            if (*(*head)->size != size)
                return fail(AppError::upload(fmt::format("TOS verification size mismatch for {}: expected {} bytes, got {}",
                                                         key, size, *(*head)->size)));
            if (!(*head)->etag || !is_multipart_etag(*(*head)->etag, parts))
                return fail(AppError::upload(fmt::format(
                    "TOS verification failed for {}: the object is not the one completed from {} part(s) (ETag {})",
                    key, parts, (*head)->etag.value_or("missing"))));
            return {};
        });
    }

    // One PUT; true when verified. `ahead`: the body already read from the file and hashed.
    Result<bool> single(std::optional<PreparedBody> ahead) {
        if (!task.wait_while_paused()) return fail(AppError::cancelled());
        // The path is walked now, read ahead or not, so a change gets one verdict either way; a
        // body read ahead goes out only when it came from the file the path leads to now.
        auto opened = SourceFile::open(path);
        if (!opened) return fail(std::move(opened.error()));
        const SourceFile& file = *opened;
        if (auto st = check_unchanged(file, queued); !st) return fail(std::move(st.error()));
        std::optional<TransferBuffers::Lease> first;
        std::string first_hash;
        if (ahead) {
            if (!ahead->file.same_file(file)) return fail(changed_error());
            first.emplace(std::move(ahead->bytes));
            first_hash = std::move(ahead->payload_hash);
        }
        // Every further attempt reads the file again from the one handle into a pooled buffer that
        // the request sends from: no second copy is kept for a retry.
        SentBytes sent(task, index);
        auto put = retry_unless_last<void>(ctx.config.max_retries, task_sleeper(task), [&](bool& last) -> Status {
            sent.take_back();
            last = true;
            TransferBuffers::Lease bytes;
            std::string payload_hash;
            if (first) {
                bytes = std::move(*first);
                payload_hash = std::move(first_hash);
                first.reset();
            } else {
                auto taken = TransferBuffers::take(ctx.buffers, static_cast<std::size_t>(size));
                if (!taken) return fail(std::move(taken.error()));
                bytes = std::move(*taken);
                if (auto st = file.read_exact(0, bytes.data(), bytes.size(), task.cancel_token()); !st)
                    return fail(std::move(st.error()));
                if (auto st = check_unchanged(file, queued); !st) return fail(std::move(st.error()));
            }
            if (auto st = rescreen_first_chunk(key, bytes.view()); !st) return fail(std::move(st.error()));
            last = false;
            return over_link<void>(ctx, task, sent, [&](TransferWatch watch) {
                return ctx.tos.put_object(key, bytes.view(), content_type, &task.pin, std::move(watch), payload_hash);
            });
        });
        if (!put) return fail(std::move(put.error()));
        sent.keep_as(size);
        collect_sent(size, size);
        return false;
    }

    Result<bool> multipart();
};

// The parts of one file, pulled by a fixed set of workers; results are taken in part order.
struct PartRun {
    std::mutex mu;
    std::vector<PartSpan> parts;
    std::vector<std::optional<Result<CompletedPart>>> results;
    std::atomic<std::size_t> next{0};
    std::size_t collected = 0;
    std::uint64_t running_sum = 0;
    std::vector<CompletedPart> completed;
    std::optional<AppError> error;  // of the failed part with the highest number
};

Result<bool> FileJob::multipart() {
    auto file = SourceFile::open(path);
    if (!file) return fail(std::move(file.error()));
    if (auto st = check_unchanged(*file, queued); !st) return fail(std::move(st.error()));

    auto upload_id = ctx.tos.create_multipart_upload(key, content_type, &task.pin);
    if (!upload_id) return fail(std::move(upload_id.error()));

    auto run = std::make_shared<PartRun>();
    run->parts = plan_parts(size, ctx.config.chunk_size);
    run->results.resize(run->parts.size());
    const std::size_t workers =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(ctx.config.part_concurrency, kMaxParts)),
                                1, run->parts.size());
    const SourceFile& src = *file;

    auto send_part = [&](const PartSpan& part) -> Result<CompletedPart> {
        if (!task.wait_while_paused()) return fail(AppError::cancelled());
        SentBytes sent(task, index);
        auto done = retry_unless_last<CompletedPart>(
            ctx.config.max_retries, task_sleeper(task), [&](bool& last) -> Result<CompletedPart> {
                sent.take_back();
                // Every attempt reads the part again from the one handle, so no second copy is held.
                auto bytes = TransferBuffers::take(ctx.buffers, static_cast<std::size_t>(part.length));
                if (!bytes) return fail(std::move(bytes.error()));
                if (auto st = src.read_exact(part.offset, bytes->data(), bytes->size(), task.cancel_token()); !st)
                    return fail(std::move(st.error()));
                if (part.offset == 0) {
                    if (auto st = rescreen_first_chunk(key, bytes->view()); !st) {
                        last = true;
                        return fail(std::move(st.error()));
                    }
                }
                auto etag = over_link<std::string>(ctx, task, sent, [&](TransferWatch watch) {
                    return ctx.tos.upload_part(key, *upload_id, part.number, bytes->view(), &task.pin, std::move(watch));
                });
                if (!etag) return fail(std::move(etag.error()));
                return CompletedPart{part.number, std::move(*etag)};
            });
        if (done) sent.keep_as(part.length);
        return done;
    };

    auto collect_locked = [&] {
        while (run->collected < run->results.size() && run->results[run->collected]) {
            auto& r = *run->results[run->collected];
            if (r) {
                run->running_sum += run->parts[run->collected].length;
                run->completed.push_back(std::move(*r));
                collect_sent(run->running_sum, run->parts[run->collected].length);
            } else {
                run->error = std::move(r.error());
            }
            ++run->collected;
        }
    };

    auto worker = [&, run] {
        for (;;) {
            const std::size_t i = run->next.fetch_add(1);
            if (i >= run->parts.size()) break;
            Result<CompletedPart> r = fail(AppError::other("part transfer ended abnormally"));
            try {
                r = send_part(run->parts[i]);
            } catch (const std::exception& e) {
                r = fail(AppError::other(e.what()));
            }
            std::lock_guard lk(run->mu);
            run->results[i].emplace(std::move(r));
            collect_locked();
        }
    };

    // The caller is one of the workers and waits only for helpers that got a thread.
    runtime::HelperGroup helpers(ctx.spawn);
    for (std::size_t w = 1; w < workers; ++w) helpers.spawn(worker);
    worker();
    helpers.join();

    auto give_up = [&](AppError e) -> Result<bool> {
        ctx.tos.abort_multipart_upload(key, *upload_id, &task.pin);
        task.subtract_uploaded(run->running_sum);
        return fail(std::move(e));
    };
    if (run->error) return give_up(std::move(*run->error));
    // Every byte is read: the file must not have changed under us.
    if (auto st = check_unchanged(src, queued); !st) return give_up(std::move(st.error()));

    std::ranges::stable_sort(run->completed, {}, &CompletedPart::part_number);
    auto confirmed = ctx.tos.complete_multipart_upload(key, *upload_id, run->completed, &task.pin);
    if (!confirmed) return give_up(std::move(confirmed.error()));
    if (*confirmed) return false;
    // A 2xx reply whose body never arrived: only the object itself can tell, and its length
    // alone cannot (an older object may have the same); the ETag of an object completed from
    // these parts names their count.
    if (auto st = verify_completed(run->completed.size()); !st) return give_up(std::move(st.error()));
    return true;
}

}  // namespace

TransferBuffers::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), block_(std::exchange(o.block_, {})), size_(std::exchange(o.size_, 0)) {}

TransferBuffers::Lease& TransferBuffers::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        Lease old(std::move(*this));
        pool_ = std::move(o.pool_);
        block_ = std::exchange(o.block_, {});
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

TransferBuffers::Lease::~Lease() {
    if (pool_ && block_.data != nullptr) pool_->give_back(block_);
}

namespace {

constexpr std::size_t kSmallUnit = 64 * 1024;
constexpr std::size_t kHugePage = kHugePageSize;

void unmap(char* data, std::size_t capacity) { ::munmap(data, capacity); }

}  // namespace

TransferBuffers::~TransferBuffers() {
    for (const Block& b : free_) unmap(b.data, b.capacity);
}

Result<TransferBuffers::Lease> TransferBuffers::take(const std::shared_ptr<TransferBuffers>& pool, std::size_t size) {
    if (size == 0) return Lease{};
    std::optional<Block> drop;
    {
        std::lock_guard lk(pool->mu_);
        auto& free = pool->free_;
        auto best = free.end();
        for (auto it = free.begin(); it != free.end(); ++it)
            if (it->capacity >= size && (best == free.end() || it->capacity < best->capacity)) best = it;
        if (best != free.end()) {
            Block b = *best;
            free.erase(best);
            return Lease(pool, b, size);
        }
        // None fits: one free buffer makes way, so the free ones stay as few as were in use.
        if (!free.empty()) {
            auto largest = std::ranges::max_element(free, {}, &Block::capacity);
            drop = *largest;
            free.erase(largest);
            --pool->mapped_;
        }
    }
    if (drop) unmap(drop->data, drop->capacity);
    const std::size_t unit = size >= kHugePage ? kHugePage : kSmallUnit;
    const std::size_t capacity = (size + unit - 1) / unit * unit;
    void* data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return fail(from_io_error(errno));
    // A part of several MiB faults in two MiB at a time rather than four KiB.
    if (capacity >= kHugePage) advise_huge_pages_mapping(data, capacity);
    {
        std::lock_guard lk(pool->mu_);
        ++pool->mapped_;
    }
    return Lease(pool, Block{static_cast<char*>(data), capacity}, size);
}

std::size_t TransferBuffers::mapped() const {
    std::lock_guard lk(mu_);
    return mapped_;
}

void TransferBuffers::give_back(Block block) {
    std::lock_guard lk(mu_);
    free_.push_back(block);
}

bool use_multipart(std::uint64_t size, std::uint64_t multipart_threshold) {
    return size > 0 && size >= multipart_threshold;
}

std::uint64_t effective_chunk_size(std::uint64_t size, std::uint64_t chunk_size) {
    const std::uint64_t least = size / kMaxParts + (size % kMaxParts != 0 ? 1 : 0);
    return std::max({chunk_size, least, std::uint64_t{1}});
}

std::vector<PartSpan> plan_parts(std::uint64_t size, std::uint64_t chunk_size) {
    const std::uint64_t chunk = effective_chunk_size(size, chunk_size);
    std::vector<PartSpan> parts;
    if (size == 0) return parts;
    parts.reserve(static_cast<std::size_t>(size / chunk + 1));
    for (std::uint64_t offset = 0, n = 1; offset < size; offset += chunk, ++n)
        parts.push_back({static_cast<std::uint32_t>(n), offset, std::min(chunk, size - offset)});
    return parts;
}

std::chrono::milliseconds backoff_delay(std::uint32_t n) {
    // 300 ms × 2^n passes 30 s from n = 7 on; no shift can overflow below that.
    if (n >= 7) return kMaxBackoff;
    return std::min(kMaxBackoff, std::chrono::milliseconds(kBaseBackoffMs << n));
}

std::string content_type_for(std::string_view local_path) {
    const std::string ext = ascii_lower(std::filesystem::path(local_path).extension().string());
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".wav") return "audio/wav";
    if (ext == ".csv") return "text/csv";
    if (ext == ".json") return "application/json";
    if (ext == ".yaml" || ext == ".yml") return "text/x-yaml";
    return "application/octet-stream";
}

namespace {

void upload_one_file(UploadTask& task, const TransferContext& ctx, std::size_t index, std::optional<PreparedBody> ahead) {
    if (task.cancel_requested.load()) return;
    FileJob job{.task = task, .ctx = ctx, .index = index};
    {
        std::lock_guard lk(task.mu);
        if (index >= task.files.size()) return;
        const auto& f = task.files[index];
        // The path the file really had when queued; its name, and so its content type, is the same.
        job.path = f.source_path();
        job.key = f.key;
        job.size = f.size;
        job.queued = f.queued;
    }
    set_file_status(task, index, UploadFileStatus::Uploading, std::nullopt);

    if (ctx.skip_existing) {
        auto existing = ctx.tos.head_object(job.key, &task.pin);
        if (existing && *existing && **existing == job.size) {
            task.uploaded_bytes.fetch_add(job.size);
            job.set_uploaded_at_most(job.size);
            set_file_status(task, index, UploadFileStatus::Skipped, std::nullopt);
            return;
        }
    }

    job.content_type = content_type_for(job.path);
    Result<bool> sent =
        use_multipart(job.size, ctx.config.multipart_threshold) ? job.multipart() : job.single(std::move(ahead));
    Status outcome = sent ? (*sent ? Status{} : job.verify()) : Status(fail(std::move(sent.error())));

    if (outcome) {
        set_file_status(task, index, UploadFileStatus::Completed, std::nullopt);
        return;
    }
    if (outcome.error().kind() == AppError::Kind::Cancelled) return;  // stays uploading
    const std::string text = outcome.error().display();
    log::error(kLogTarget, "upload failed for {}: {}", job.key, text);
    set_file_status(task, index, UploadFileStatus::Failed, text);
}

// The bodies of the files next in line, read and hashed while the files before them are sent, so
// that a file's turn begins with its first byte going out rather than with a read and a hash.
// Files are still taken, and so started, in order; nothing is sent or recorded from here, and a
// body that could not be read ahead is simply read again in its turn, where any failure is
// reported as usual. Only bodies of a single request are read ahead, and only `depth` of them
// beyond the files already taken.
class ReadAhead {
public:
    struct Turn {
        std::size_t index;
        std::optional<PreparedBody> body;
    };

    ReadAhead(UploadTask& task, const TransferContext& ctx, std::size_t n, std::size_t depth)
        : task_(task), ctx_(ctx), n_(n), depth_(depth) {}

    // The next file in order, with its body when it was read ahead (waiting for a reading under
    // way); none when every file has been taken or the task is cancelled, whose files not yet
    // started stay pending.
    std::optional<Turn> take() {
        const std::stop_token stop = task_.cancel_token();
        std::unique_lock lk(mu_);
        if (next_take_ >= n_ || stop.stop_requested()) return std::nullopt;
        const std::size_t i = next_take_++;
        cv_.notify_all();
        auto slot = slots_.end();
        const bool settled = cv_.wait(lk, stop, [&] {
            slot = std::ranges::find(slots_, i, &Slot::index);
            return slot == slots_.end() || slot->ready;
        });
        // The reader still fills its slot; it goes with the rest.
        if (!settled) return std::nullopt;
        if (slot == slots_.end()) return Turn{i, std::nullopt};
        Turn turn{i, std::move(slot->body)};
        slots_.erase(slot);
        return turn;
    }

    // One reader's loop, until every file is read or passed, or stop().
    void read() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (stopped_ || task_.cancel_requested.load()) return;
            next_read_ = std::max(next_read_, next_take_);
            if (next_read_ >= n_) return;
            // A paused task reads nothing new: it would before its turn, after it never does.
            if (next_read_ >= next_take_ + depth_ || task_.pause_requested.load()) {
                cv_.wait_for(lk, kPoll);
                continue;
            }
            const std::size_t i = next_read_++;
            slots_.push_back({.index = i});
            lk.unlock();
            std::optional<PreparedBody> body;
            try {
                body = prepare(i);
            } catch (const std::exception&) {
                // Read again in its turn, where the failure is reported.
            }
            lk.lock();
            auto slot = std::ranges::find(slots_, i, &Slot::index);
            slot->body = std::move(body);
            slot->ready = true;
            cv_.notify_all();
        }
    }

    void stop() {
        std::lock_guard lk(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    static constexpr std::chrono::milliseconds kPoll{200};
    // Larger bodies take long enough to send that a read ahead gains little and holds much.
    static constexpr std::uint64_t kMaxBody = 16 * 1024 * 1024;

    struct Slot {
        std::size_t index = 0;
        bool ready = false;
        std::optional<PreparedBody> body{};
    };

    // The file's body, checked against the file as queued and hashed; none when the file is not
    // sent in one request or anything failed.
    std::optional<PreparedBody> prepare(std::size_t i) const {
        std::string path;
        std::uint64_t size = 0;
        std::optional<FileStamp> queued;
        {
            std::lock_guard lk(task_.mu);
            if (i >= task_.files.size()) return std::nullopt;
            const auto& f = task_.files[i];
            path = f.source_path();
            size = f.size;
            queued = f.queued;
        }
        if (size == 0 || size > kMaxBody || use_multipart(size, ctx_.config.multipart_threshold)) return std::nullopt;
        auto file = SourceFile::open(path);
        if (!file || !check_unchanged(*file, queued)) return std::nullopt;
        auto bytes = TransferBuffers::take(ctx_.buffers, static_cast<std::size_t>(size));
        if (!bytes || !file->read_exact(0, bytes->data(), bytes->size(), task_.cancel_token()) ||
            !check_unchanged(*file, queued))
            return std::nullopt;
        std::string hash = sha256_hex(bytes->view());
        return PreparedBody{std::move(*file), std::move(*bytes), std::move(hash)};
    }

    UploadTask& task_;
    const TransferContext& ctx_;
    const std::size_t n_;
    const std::size_t depth_;
    std::mutex mu_;
    std::condition_variable_any cv_;  // a lane's wait also ends at the task's cancel
    std::size_t next_take_ = 0;
    std::size_t next_read_ = 0;
    std::vector<Slot> slots_;  // files being read ahead, or read and not yet taken
    bool stopped_ = false;
};

}  // namespace

void upload_one_file(UploadTask& task, const TransferContext& ctx, std::size_t index) {
    upload_one_file(task, ctx, index, std::nullopt);
}

#ifdef TAVIK_TEST_BUILD
void set_body_read_pace(std::function<void(std::size_t)> pace) {
    std::lock_guard lk(g_pace_mu);
    g_pace = pace ? std::make_shared<const std::function<void(std::size_t)>>(std::move(pace)) : nullptr;
}
#endif

void transfer_files(UploadTask& task, const TransferContext& ctx, std::size_t limit) {
    std::size_t n = 0;
    {
        std::lock_guard lk(task.mu);
        n = task.files.size();
    }
    if (n == 0) return;
    const std::size_t lanes = std::min(n, std::max<std::size_t>(limit, 1));
    // A skip check may find the object stored, and a file read for it would be read in vain.
    const std::size_t depth = ctx.skip_existing || n <= lanes ? 0 : std::min(lanes, kMaxReadAhead);
    ReadAhead ahead(task, ctx, n, depth);

    auto lane = [&task, &ctx, &ahead] {
        while (auto turn = ahead.take()) {
            try {
                upload_one_file(task, ctx, turn->index, std::move(turn->body));
            } catch (const std::exception& e) {
                set_file_status(task, turn->index, UploadFileStatus::Failed, AppError::other(e.what()).display());
            }
        }
    };
    // Torn down in reverse: the lanes are joined, then the readers stopped, then joined, however
    // this ends.
    runtime::HelperGroup readers(ctx.spawn);
    struct StopReaders {
        ReadAhead& ahead;
        ~StopReaders() { ahead.stop(); }
    } stop_readers{ahead};
    runtime::HelperGroup lanes_group(ctx.spawn);
    // Senders get threads before readers, which only help while there are senders.
    for (std::size_t w = 1; w < lanes; ++w) lanes_group.spawn(lane);
    for (std::size_t r = 0; r < depth; ++r) readers.spawn([&ahead] { ahead.read(); });
    lane();
}

}  // namespace tavik::upload
