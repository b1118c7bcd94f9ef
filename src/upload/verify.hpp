#pragma once
// Verifying an upload record: asks the bucket whether every object the record counts as uploaded
// is there with the recorded size. Changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tavik::upload {

class UploadManager;

struct VerifyExample {
    std::string key;
    std::string status;  // "missing", "size_mismatch" or "check_failed"
    std::uint64_t expected_size = 0;
    std::optional<std::uint64_t> actual_size{};
    std::optional<std::string> error{};
    nlohmann::ordered_json to_json() const;
};

struct VerifyReport {
    std::string record_id;
    std::string recorded_bucket;
    std::string checked_bucket;
    std::string endpoint;
    std::uint64_t total_files = 0;
    std::uint64_t found_files = 0;
    std::uint64_t missing_files = 0;
    std::uint64_t mismatched_files = 0;
    std::uint64_t check_failed_files = 0;
    std::vector<VerifyExample> examples;
    nlohmann::ordered_json to_json() const;
};

inline constexpr std::size_t kVerifyInFlight = 8;
inline constexpr std::size_t kVerifyExamples = 20;

// The record's bucket must be the active configuration's; then one HEAD per "completed" or
// "skipped" file, at most 8 in flight, outcomes taken in finishing order.
Result<VerifyReport> verify_upload_record(const UploadManager& manager, std::string_view record_id);

}  // namespace tavik::upload
