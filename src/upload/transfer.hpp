#pragma once
// Transferring one file of an upload task: skipped when the bucket already holds it (on request),
// one PUT below multipart_threshold, else a multipart upload whose parts are pulled by
// part_concurrency workers; then verified by reading the object's length back. The file is
// opened once (no links, regular files only) and every byte sent is read from that handle within
// the size it had when queued.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "upload/config.hpp"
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

// What a transfer needs besides the task.
struct TransferContext {
    const TosClient& tos;
    UploadConfig config;  // the task's copy
    bool skip_existing = false;
    // Starts a job on the runtime's transfer lane (the part workers beyond the first).
    std::function<void(std::function<void()>)> spawn;
};

// Moves file `index` of `task`; records the outcome in the task (status, error, uploaded, the
// task's uploaded_bytes). Returns at once, leaving the file pending, when cancel was requested.
void upload_one_file(UploadTask& task, const TransferContext& ctx, std::size_t index);

}  // namespace tavik::upload
