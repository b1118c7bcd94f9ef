/*
 * Reads and writes the upload settings as JSON under six snake_case keys, and checks them against
 * the header's bounds. Parsing and checking are separate steps: from_json accepts any values that
 * fit their types, and only check_upload_config rejects out-of-range ones.
 */
#include "upload/config.hpp"

#include <fmt/format.h>

namespace tavik::upload {

// Every field is read through the one reader `r`, and `r.finish` decides what is returned. Because
// req yields a value rather than returning early, a failed key does not stop the later keys from
// being read.
json::Expected<UploadConfig> UploadConfig::from_json(const json::Value& v) {
    json::ObjectReader r(v, "UploadConfig");
    UploadConfig c{
        .multipart_threshold = r.req<std::uint64_t>("multipart_threshold"),
        .chunk_size = r.req<std::uint64_t>("chunk_size"),
        .part_concurrency = r.req<std::uint64_t>("part_concurrency"),
        .file_concurrency = r.req<std::uint64_t>("file_concurrency"),
        .max_retries = r.req<std::uint32_t>("max_retries"),
        .max_concurrent_tasks = r.req<std::uint64_t>("max_concurrent_tasks"),
    };
    return r.finish(std::move(c));
}

nlohmann::ordered_json UploadConfig::to_json() const {
    nlohmann::ordered_json j;
    j["multipart_threshold"] = multipart_threshold;
    j["chunk_size"] = chunk_size;
    j["part_concurrency"] = part_concurrency;
    j["file_concurrency"] = file_concurrency;
    j["max_retries"] = max_retries;
    j["max_concurrent_tasks"] = max_concurrent_tasks;
    return j;
}

// Checks run in a fixed order and stop at the first failure, so at most one value is named. For
// example, chunk_size 0 with part_concurrency 100 reports only "chunk_size must be between 1 and
// 5368709120, got 0". multipart_threshold has no bound here.
Status check_upload_config(const UploadConfig& c) {
    auto out_of_range = [](std::string_view key, std::uint64_t value, std::uint64_t lo, std::uint64_t hi) {
        return fail(AppError::config(fmt::format("{} must be between {} and {}, got {}", key, lo, hi, value)));
    };
    if (c.chunk_size < 1 || c.chunk_size > kMaxChunkSize) return out_of_range("chunk_size", c.chunk_size, 1, kMaxChunkSize);
    if (c.part_concurrency < 1 || c.part_concurrency > kMaxPartConcurrency)
        return out_of_range("part_concurrency", c.part_concurrency, 1, kMaxPartConcurrency);
    // The lower bound for these three fields is 0, and an unsigned value cannot be below it, so
    // only the upper bound is tested. The 0 appears only as the low end in the message.
    if (c.file_concurrency > kMaxFileConcurrency)
        return out_of_range("file_concurrency", c.file_concurrency, 0, kMaxFileConcurrency);
    if (c.max_retries > kMaxRetries) return out_of_range("max_retries", c.max_retries, 0, kMaxRetries);
    if (c.max_concurrent_tasks > kMaxConcurrentTasks)
        return out_of_range("max_concurrent_tasks", c.max_concurrent_tasks, 0, kMaxConcurrentTasks);
    return {};
}

// On failure, returns the parse error's message and leaves `out` untouched. On success, fills
// `out` and returns nullopt. No bounds check is made here.
std::optional<std::string> read_arg(const json::Value& v, UploadConfig& out) {
    auto r = json::read<UploadConfig>(v);
    if (!r) return r.error().message;
    out = *r;
    return std::nullopt;
}

}  // namespace tavik::upload
