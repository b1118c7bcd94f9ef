/*
 * Checks an upload record against the bucket without changing anything. It loads the record and
 * requires its bucket to match the active configuration's source bucket. It then issues one HEAD
 * per file recorded as completed or skipped, from up to kVerifyInFlight workers (the caller among
 * them) pulling indices from a shared atomic counter. Each outcome is folded into the report under
 * one mutex, and the to_json methods serialise it with camelCase keys.
 */
#include "upload/verify.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "upload/manager.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

nlohmann::ordered_json VerifyExample::to_json() const {
    nlohmann::ordered_json j;
    j["key"] = key;
    j["status"] = status;
    j["expectedSize"] = expected_size;
    // Optional fields appear in the JSON only when set, so a missing object has neither actualSize
    // nor error.
    if (actual_size) j["actualSize"] = *actual_size;
    if (error) j["error"] = *error;
    return j;
}

nlohmann::ordered_json VerifyReport::to_json() const {
    nlohmann::ordered_json j;
    j["recordId"] = record_id;
    j["recordedBucket"] = recorded_bucket;
    j["checkedBucket"] = checked_bucket;
    j["endpoint"] = endpoint;
    j["totalFiles"] = total_files;
    j["foundFiles"] = found_files;
    j["missingFiles"] = missing_files;
    j["mismatchedFiles"] = mismatched_files;
    j["checkFailedFiles"] = check_failed_files;
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : examples) list.push_back(e.to_json());
    j["examples"] = std::move(list);
    return j;
}

Result<VerifyReport> verify_upload_record(const UploadManager& manager, std::string_view record_id) {
    auto record = manager.history_store()->find_upload_record(record_id);
    if (!record) return fail(std::move(record.error()));
    const TosClient& tos = *manager.tos_client();
    auto config = tos.get_collector_upload_config();
    if (!config) return fail(std::move(config.error()));
    // The HEAD requests go through the active client and bucket, so a record from another bucket
    // is refused before any request.
    if (record->bucket != config->tos_src_bucket) {
        return fail(AppError::upload(fmt::format(
            "history bucket {} does not match active bucket {}; select the original storage configuration before "
            "verifying",
            record->bucket, config->tos_src_bucket)));
    }

    // Pointers into record->files stay valid because the record outlives every worker.
    std::vector<const FileRecord*> checked;
    for (const auto& f : record->files) {
        if (f.status == "completed" || f.status == "skipped") checked.push_back(&f);
    }

    VerifyReport report{.record_id = std::string(record_id),
                        .recorded_bucket = record->bucket,
                        .checked_bucket = config->tos_src_bucket,
                        .endpoint = config->tos_endpoint_public,
                        .total_files = checked.size(),
                        .examples = {}};
    std::mutex report_mu;
    // A failed HEAD counts as check_failed, an absent length as missing, and a different length as
    // a mismatch. For example, expected 100 against a reported 90 adds one mismatch with
    // actualSize 90.
    const auto take = [&](const FileRecord& f, const Result<std::optional<std::uint64_t>>& length) {
        std::lock_guard lock(report_mu);
        std::optional<VerifyExample> example;
        if (!length) {
            ++report.check_failed_files;
            example = VerifyExample{.key = f.key, .status = "check_failed", .expected_size = f.size,
                                    .error = length.error().display()};
        } else if (!*length) {
            ++report.missing_files;
            example = VerifyExample{.key = f.key, .status = "missing", .expected_size = f.size};
        } else if (**length != f.size) {
            ++report.mismatched_files;
            example = VerifyExample{.key = f.key, .status = "size_mismatch", .expected_size = f.size,
                                    .actual_size = **length};
        } else {
            ++report.found_files;
        }
        // Counters cover every file, but examples keep only the first kVerifyExamples problems in
        // finishing order.
        if (example && report.examples.size() < kVerifyExamples) report.examples.push_back(std::move(*example));
    };

    // A fixed set of workers pulling files in record order keeps at most 8 requests in flight.
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        // next++ is an atomic fetch-and-add, so each index goes to exactly one worker.
        for (std::size_t i = next++; i < checked.size(); i = next++) take(*checked[i], tos.head_object(checked[i]->key));
    };
    {
        // Leaving this scope joins every jthread, so the report is complete before it is returned.
        std::vector<std::jthread> workers;
        // With 3 files, n is 3: two threads plus the caller. With none, no HEAD is sent and every
        // count is zero.
        const std::size_t n = std::min(kVerifyInFlight, checked.size());
        for (std::size_t i = 1; i < n; ++i) workers.emplace_back(worker);
        if (n > 0) worker();
    }
    return report;
}

}  // namespace tavik::upload
