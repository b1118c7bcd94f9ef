#pragma once
// Queuing an upload: which files a request covers, under which object keys, refusing the whole
// request when a file is unavailable, two files would share a key, the bucket is not the active
// one, or a file fails the safety screen; otherwise the task is registered and its runner started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::upload {

class UploadManager;

struct UploadFileInput {
    std::string path;
    std::optional<std::string> relative_key{};

    static json::Expected<UploadFileInput> from_json(const json::Value& v);
};

struct UploadRequest {
    std::vector<UploadFileInput> files;
    std::optional<std::string> base_path{};
    std::string prefix{};
    std::optional<std::string> lock_prefix{};
    std::optional<std::string> bucket{};
    bool skip_existing = false;
    bool delete_after_upload = false;
    // The organisation the task must belong to (a submit's binding); none: the active one. Never
    // read from the page.
    std::optional<std::string> tenant_id{};

    static json::Expected<UploadRequest> from_json(const json::Value& v);
};

std::optional<std::string> read_arg(const json::Value& v, UploadRequest& out);

// ---- key rules (pure) ----

// `lock_prefix` when given, else the storage prefix and the request prefix, each stripped of
// leading and trailing "/", the empty ones dropped, joined with "/".
std::string form_task_prefix(std::string_view storage_prefix, std::string_view request_prefix,
                             const std::optional<std::string>& lock_prefix);
// The part of the key below the task prefix: relativeKey when given; else the path's rest below
// basePath when it lies inside (compared by components); else the final component. "\" becomes
// "/"; nothing else is normalised.
std::string relative_key_of(const UploadFileInput& file, const std::optional<std::string>& base_path);
// The object key of a relative part under a task prefix.
std::string object_key(std::string_view task_prefix, std::string_view relative);

struct KeyedFile {
    std::string path;
    std::string key;
};
// `Upload` "{n} file(s) share an object key with another file. Examples: {..}" when two or more
// files would be stored under one key (every file of such a group counts; the first three are
// shown as "path (key)").
Status check_unique_keys(const std::vector<KeyedFile>& files);

// The one way in for new work (start_upload, the submit pipeline): the new task's id.
Result<std::string> queue_upload_task(UploadManager& manager, UploadRequest request);

}  // namespace tavik::upload
