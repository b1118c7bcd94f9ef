#pragma once
// Transferring one file of an upload task: skipped when the bucket already holds it (on request),
// one PUT below multipart_threshold, else a multipart upload whose parts are pulled by
// part_concurrency workers; then verified by reading the object's length back. The file is
// opened when its turn comes (no links, regular files only) and every byte sent is read from that
// file within the size it had when queued, a piece at a time so that a cancel is heeded mid-read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "upload/config.hpp"
#include "upload/link_share.hpp"
#include "upload/tasks.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

// ---- rules (pure) ----

// The store's limit on parts of one upload.
inline constexpr std::uint64_t kMaxParts = 10'000;

struct PartSpan {
    std::uint32_t number = 0;  // from 1
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const PartSpan&) const = default;
};

// True when the file goes as a multipart upload: at least the threshold, and never when empty.
bool use_multipart(std::uint64_t size, std::uint64_t multipart_threshold);
// The part size actually used: chunk_size (at least 1), raised so no more than 10,000 parts.
std::uint64_t effective_chunk_size(std::uint64_t size, std::uint64_t chunk_size);
// The parts of a multipart file, in order.
std::vector<PartSpan> plan_parts(std::uint64_t size, std::uint64_t chunk_size);

// The wait before the n-th further attempt (n from 1): 300 ms × 2^n, saturating, at most 30 s.
std::chrono::milliseconds backoff_delay(std::uint32_t n);

// Sleeps for the given time; false when the wait was ended by a cancel request.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// Tries `op` once and then up to `max_retries` more times after a failure, waiting
// backoff_delay(n) before the n-th further attempt. A `Cancelled` failure, or a cancel during a
// wait, ends at once with `Cancelled`.
template <class T>
Result<T> with_retries(std::uint32_t max_retries, const Sleeper& sleep, const std::function<Result<T>()>& op) {
    for (std::uint32_t attempt = 0;; ++attempt) {
        Result<T> r = op();
        if (r || r.error().kind() == AppError::Kind::Cancelled || attempt >= max_retries) return r;
        if (!sleep(backoff_delay(attempt + 1))) return fail(AppError::cancelled());
    }
}

// The content type by the local path's extension (letter case ignored).
std::string content_type_for(std::string_view local_path);

// ---- the transfer ----

// Buffers for the bytes of puts and parts, reused while a task transfers: a buffer is mapped
// once and its pages stay in place for the next body, and every buffer is unmapped when the
// pool goes. (Freed heap blocks of several MiB stay with the freeing thread's arena, so memory
// would not return to idle after the work.) The free ones are never more than were in use at
// once, which the transfer limits bound.
class TransferBuffers {
    struct Block {
        char* data = nullptr;
        std::size_t capacity = 0;
    };

public:
    // One buffer of at least the asked size, handed back to the pool when the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept;
        Lease& operator=(Lease&& o) noexcept;
        ~Lease();
        char* data() const { return block_.data; }
        std::size_t size() const { return size_; }
        std::string_view view() const { return {block_.data, size_}; }

    private:
        friend class TransferBuffers;
        Lease(std::shared_ptr<TransferBuffers> pool, Block block, std::size_t size)
            : pool_(std::move(pool)), block_(block), size_(size) {}
        std::shared_ptr<TransferBuffers> pool_;
        Block block_{};
        std::size_t size_ = 0;
    };

    TransferBuffers() = default;
    TransferBuffers(const TransferBuffers&) = delete;
    TransferBuffers& operator=(const TransferBuffers&) = delete;
    ~TransferBuffers();

    // `Io` when the memory cannot be had.
    static Result<Lease> take(const std::shared_ptr<TransferBuffers>& pool, std::size_t size);
    // Buffers mapped now, in use or free.
    std::size_t mapped() const;

private:
    void give_back(Block block);

    mutable std::mutex mu_;
    std::vector<Block> free_;
    std::size_t mapped_ = 0;
};

// What a transfer needs besides the task.
struct TransferContext {
    const TosClient& tos;
    UploadConfig config;  // the task's copy
    bool skip_existing = false;
    // Starts a job on the runtime's transfer lane (the part workers beyond the first).
    std::function<void(std::function<void()>)> spawn;
    // The task's body buffers; gone with the context when the task's transfers have ended.
    std::shared_ptr<TransferBuffers> buffers = std::make_shared<TransferBuffers>();
    // The task's puts and parts share the link: one starved while others moved within a quarter
    // of the stall limit waits for them rather than spends its attempts.
    std::shared_ptr<LinkShare> link = std::make_shared<LinkShare>(tos.data_limits().stall_timeout / 4);
};

// Moves file `index` of `task`; records the outcome in the task (status, error, uploaded, the
// task's uploaded_bytes). Returns at once, leaving the file pending, when cancel was requested.
void upload_one_file(UploadTask& task, const TransferContext& ctx, std::size_t index);

// Bodies read ahead of their turn, at most, beyond the files being sent.
inline constexpr std::size_t kMaxReadAhead = 4;

// Runs upload_one_file over every file of the task, at most `limit` at once, starting them in
// file order; the calling thread is one of the workers, and waits only for helpers that got a
// thread. While files are sent, the bodies of the next ones in line (at most as many as are sent
// at once, and kMaxReadAhead) are read and hashed on helpers of their own; a cancel ends the
// waits for them. Returns when every file's transfer has ended.
void transfer_files(UploadTask& task, const TransferContext& ctx, std::size_t limit);

#ifdef TAVIK_TEST_BUILD
// Test builds: `pace` runs before each piece of a body is read, with the piece's length, and may
// block there as a slow card does; none (the default) reads at once.
void set_body_read_pace(std::function<void(std::size_t)> pace);
#endif

}  // namespace tavik::upload
