#include "upload/queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "guard/screen.hpp"
#include "upload/manager.hpp"
#include "upload/runner.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::manager");

std::string_view trim_slashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// The components that name something: empty ones and "." carry no meaning.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& c : std::filesystem::path(path)) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

// The last component as a path library sees it: none for a root, "." alone or a path ending
// in "..".
std::string final_component(std::string_view s) {
    while (!s.empty()) {
        const std::size_t slash = s.rfind('/');
        const std::string_view c = slash == std::string_view::npos ? s : s.substr(slash + 1);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
        if (c.empty() || c == ".") continue;
        return c == ".." ? std::string() : std::string(c);
    }
    return {};
}

// The task's source folder, resolved once when the task is queued: links above it are followed,
// a link below it is refused, and so is the folder itself being one when the request named it.
// A source taken from the first file's folder is only where the files were picked: a link there
// is followed like the ones above it.
struct SourceRoot {
    std::vector<std::string> names;  // of the absolute source path; empty without a source
    std::filesystem::path written;   // that path, for naming a link met below it
    std::optional<ResolvedDir> dir;
    std::optional<PathError> error;

    static SourceRoot resolve(const std::string& source, bool named) {
        SourceRoot s;
        std::error_code ec;
        const std::filesystem::path abs = source.empty() ? std::filesystem::path() : std::filesystem::absolute(source, ec);
        if (abs.empty() || ec) return s;
        s.names = path_names(abs);
        s.written = abs;
        std::filesystem::path target = abs;
        if (!named) {
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(abs.c_str(), nullptr), &std::free);
            if (!real) {
                s.error = PathError{errno, {}};
                return s;
            }
            target = real.get();
        }
        if (auto dir = resolve_dir(target)) s.dir = std::move(*dir);
        else s.error = std::move(dir.error());
        return s;
    }

    std::optional<SourceOrigin> origin() const {
        if (!dir) return std::nullopt;
        return SourceOrigin{dir->real_path.string(), dir->identity.device, dir->identity.inode};
    }
};

// A selected file that cannot be queued: why, and the example that shows it ("{path} ({why})").
struct UnavailableFile {
    enum class Cause : std::uint8_t {
        Gone,     // no longer there: a re-scan shows what is
        Denied,   // a folder on the way may not be read
        Link,     // reached through a symbolic link at or below the source, or one itself
        NotFile,  // a folder, device or pipe
        Other,    // another failure of the file system
    };
    Cause cause;
    std::string cause_text;  // "{link} is a symbolic link" or the OS's text, for Link and Other
    std::string example;
};

// The file's metadata, its last component not followed: a link there is "not a file", like a
// folder, and refused as a link.
struct Probe {
    std::optional<UnavailableFile> unavailable;
    std::optional<FileStamp> stamp;
    std::string real_path;
};

UnavailableFile::Cause cause_of(int os_errno) {
    switch (os_errno) {
        case ENOENT:
        case ENOTDIR: return UnavailableFile::Cause::Gone;
        case EACCES:
        case EPERM: return UnavailableFile::Cause::Denied;
        default: return UnavailableFile::Cause::Other;
    }
}

Probe probe_file(const std::string& path, const SourceRoot& source) {
    auto unavailable = [&](UnavailableFile::Cause cause, std::string cause_text, const std::string& why) {
        return Probe{UnavailableFile{cause, std::move(cause_text), fmt::format("{} ({})", path, why)}, std::nullopt, {}};
    };
    auto os_failure = [&](int e) { return unavailable(cause_of(e), os_error_text(e), os_error_text(e)); };
    auto path_failure = [&](const PathError& e) {
        if (e.is_link()) return unavailable(UnavailableFile::Cause::Link, e.text(), e.text());
        return os_failure(e.os_errno);
    };
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    auto names = path_names(abs);
    if (ec || names.empty() || path.find('\0') != std::string::npos) return os_failure(ec ? ec.value() : EINVAL);
    const std::string name = names.back();
    names.pop_back();

    std::expected<UniqueFd, PathError> dir = std::unexpected(PathError{ENOENT, {}});
    std::filesystem::path real_dir;
    const bool inside = !source.names.empty() && names.size() >= source.names.size() &&
                        std::equal(source.names.begin(), source.names.end(), names.begin()) &&
                        std::none_of(names.begin() + static_cast<std::ptrdiff_t>(source.names.size()), names.end(),
                                     [](const std::string& n) { return n == ".."; });
    if (inside) {
        // Below the source every step is taken from its resolved handle without following a link.
        if (!source.dir) return path_failure(source.error.value_or(PathError{ENOENT, {}}));
        const std::span<const std::string> rest(names.data() + source.names.size(), names.size() - source.names.size());
        real_dir = source.dir->real_path;
        for (const auto& n : rest) real_dir /= n;
        dir = open_dir_below(source.dir->fd.get(), source.written, rest);
    } else {
        // A file outside the source: its own folder is resolved the way the source is.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(abs.parent_path().c_str(), nullptr), &std::free);
        if (!real) return os_failure(errno);
        real_dir = real.get();
        dir = open_dir_nofollow(real_dir);
    }
    if (!dir) return path_failure(dir.error());
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
    if (S_ISLNK(st.st_mode))
        return unavailable(UnavailableFile::Cause::Link, fmt::format("{} is a symbolic link", path), "not a file");
    if (!S_ISREG(st.st_mode)) return unavailable(UnavailableFile::Cause::NotFile, "not a file", "not a file");
    return {std::nullopt, stamp_of(st, dir->get()), (real_dir / name).string()};
}

// Blocking work on the runtime's blocking pool (inline when there is no runtime).
template <class F>
auto blocking(UploadManager& manager, F&& fn) {
    using T = std::invoke_result_t<F&>;
    if (manager.workers().runtime == nullptr) return Result<T>(fn());
    return Result<T>(manager.workers().runtime->spawn_blocking(std::forward<F>(fn)).get());
}

std::string join_examples(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
        if (i > 0) out += "; ";
        out += items[i];
    }
    return out;
}

// The refusal of a request holding unavailable files: a sentence per cause, each leading with
// its cause ("permission denied: ...", "{link} is a symbolic link: ...") and showing its first
// three examples; only gone files ask for a re-scan.
std::string refusal_text(const std::vector<UnavailableFile>& files) {
    using Cause = UnavailableFile::Cause;
    // One sentence per cause, in the order the causes first appear; each names its cause first and
    // shows its own first three files.
    std::vector<Cause> order;
    for (const auto& f : files)
        if (std::ranges::find(order, f.cause) == order.end()) order.push_back(f.cause);
    std::vector<std::string> sentences;
    for (const Cause cause : order) {
        std::vector<std::string> examples;
        const UnavailableFile* first = nullptr;
        for (const auto& f : files) {
            if (f.cause != cause) continue;
            if (first == nullptr) first = &f;
            examples.push_back(f.example);
        }
        const std::string shown = join_examples(examples);
        switch (cause) {
            case Cause::Gone:
                sentences.push_back(fmt::format(
                    "{} selected file(s) are no longer available. Re-scan the device before uploading. Examples: {}",
                    examples.size(), shown));
                break;
            case Cause::Denied:
                sentences.push_back(fmt::format(
                    "permission denied: {} selected file(s) lie where this program may not read. Examples: {}",
                    examples.size(), shown));
                break;
            case Cause::Link:
                sentences.push_back(fmt::format(
                    "{}: {} selected file(s) are reached through a symbolic link, which is not followed. Examples: {}",
                    first->cause_text, examples.size(), shown));
                break;
            case Cause::NotFile:
                sentences.push_back(fmt::format("not a file: {} selected path(s) are not regular files. Examples: {}",
                                                examples.size(), shown));
                break;
            case Cause::Other:
                sentences.push_back(fmt::format("{}: {} selected file(s) cannot be read. Examples: {}",
                                                first->cause_text, examples.size(), shown));
                break;
        }
    }
    std::string out;
    for (const auto& s : sentences) {
        if (!out.empty()) out += ". ";
        out += s;
    }
    return out;
}

}  // namespace

json::Expected<UploadFileInput> UploadFileInput::from_json(const json::Value& v) {
    json::ObjectReader r(v, "UploadFileInput");
    UploadFileInput f{.path = r.req<std::string>("path", json::PathReader{}), .relative_key = r.opt<std::string>("relativeKey")};
    return r.finish(std::move(f));
}

json::Expected<UploadRequest> UploadRequest::from_json(const json::Value& v) {
    json::ObjectReader r(v, "UploadRequest");
    UploadRequest q{
        .files = r.req<std::vector<UploadFileInput>>("files"),
        .base_path = r.opt<std::string>("basePath", json::PathReader{}),
        .prefix = r.opt_or<std::string>("prefix", {}),
        .lock_prefix = r.opt<std::string>("lockPrefix"),
        .bucket = r.opt<std::string>("bucket"),
        .skip_existing = r.opt_or<bool>("skipExisting", false),
        .delete_after_upload = r.opt_or<bool>("deleteAfterUpload", false),
    };
    return r.finish(std::move(q));
}

std::optional<std::string> read_arg(const json::Value& v, UploadRequest& out) {
    auto r = json::read<UploadRequest>(v);
    if (!r) return r.error().message;
    out = std::move(*r);
    return std::nullopt;
}

std::string form_task_prefix(std::string_view storage_prefix, std::string_view request_prefix,
                             const std::optional<std::string>& lock_prefix) {
    if (lock_prefix) return *lock_prefix;
    std::string out;
    for (std::string_view part : {trim_slashes(storage_prefix), trim_slashes(request_prefix)}) {
        if (part.empty()) continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::string relative_key_of(const UploadFileInput& file, const std::optional<std::string>& base_path) {
    std::string rel;
    if (file.relative_key) {
        rel = *file.relative_key;
    } else {
        bool inside = false;
        if (base_path) {
            const auto base = components(*base_path);
            const auto path = components(file.path);
            // Absolute and relative paths never match: the root "/" is a component of its own.
            if (path.size() > base.size() && std::equal(base.begin(), base.end(), path.begin())) {
                rel = join(path, base.size(), "/");
                inside = true;
            }
        }
        if (!inside) rel = final_component(file.path);
    }
    std::ranges::replace(rel, '\\', '/');
    return rel;
}

std::string object_key(std::string_view task_prefix, std::string_view relative) {
    const std::string_view p = trim_slashes(task_prefix);
    if (p.empty() || relative == p || (relative.starts_with(p) && relative.substr(p.size()).starts_with('/')))
        return std::string(relative);
    return fmt::format("{}/{}", p, relative);
}

Status check_unique_keys(const std::vector<KeyedFile>& files) {
    std::unordered_map<std::string_view, std::size_t> count;
    for (const auto& f : files) ++count[f.key];
    std::vector<std::string> shared;
    for (const auto& f : files)
        if (count[f.key] > 1) shared.push_back(fmt::format("{} ({})", f.path, f.key));
    if (shared.empty()) return {};
    return fail(AppError::upload(fmt::format("{} file(s) share an object key with another file. Examples: {}",
                                             shared.size(), join_examples(shared))));
}

Result<std::string> queue_upload_task(UploadManager& manager, UploadRequest request) {
    // 1. Junk names are dropped without a word.
    std::vector<UploadFileInput> files;
    for (auto& f : request.files)
        if (guard::keep_upload_path(f.path)) files.push_back(std::move(f));
    if (files.empty()) return fail(AppError::upload("no files selected"));

    // The source as the task will hold it, resolved once for every file below it.
    std::string source;
    if (request.base_path) source = *request.base_path;
    else source = std::filesystem::path(files.front().path).parent_path().string();
    auto resolved = blocking(manager, [source, named = request.base_path.has_value()] {
        return std::make_shared<const SourceRoot>(SourceRoot::resolve(source, named));
    });
    if (!resolved) return fail(AppError::other(resolved.error().text()));
    const std::shared_ptr<const SourceRoot> root = std::move(*resolved);

    // 2. Every file must still be a regular file (links at or below the source are not followed).
    std::vector<UnavailableFile> unavailable;
    for (const auto& f : files) {
        auto probe = blocking(manager, [path = f.path, root] { return probe_file(path, *root); });
        if (!probe)
            unavailable.push_back({UnavailableFile::Cause::Other, "background task failed",
                                   fmt::format("{} (background task failed)", f.path)});
        else if (probe->unavailable) unavailable.push_back(std::move(*probe->unavailable));
    }
    if (!unavailable.empty()) {
        std::vector<std::string> examples;
        for (const auto& u : unavailable) examples.push_back(u.example);
        log::warn(kLogTarget, "rejecting upload request: {} of {} selected source file(s) are unavailable: {}",
                  unavailable.size(), files.size(), join_examples(examples));
        return fail(AppError::upload(refusal_text(unavailable)));
    }

    // 3-4. The storage configuration the whole task is pinned to.
    // A request of one organisation is pinned to that organisation's credentials or refused.
    auto config = request.tenant_id ? manager.tos_client()->get_collector_upload_config_for(*request.tenant_id)
                                    : manager.tos_client()->get_collector_upload_config();
    if (!config) return fail(std::move(config.error()));
    if (request.bucket && *request.bucket != config->tos_src_bucket)
        return fail(AppError::upload(fmt::format(
            "upload bucket {} does not match active bucket {}; select the original storage configuration before "
            "uploading",
            *request.bucket, config->tos_src_bucket)));
    const std::string bucket = request.bucket.value_or(config->tos_src_bucket);
    const std::string task_prefix =
        form_task_prefix(config->tos_src_bucket_prefix, request.prefix, request.lock_prefix);

    // 5. Sizes and keys.
    std::vector<UploadFileProgress> progress;
    std::vector<KeyedFile> keyed;
    std::uint64_t total = 0;
    for (const auto& f : files) {
        auto probe = blocking(manager, [path = f.path, root] { return probe_file(path, *root); });
        std::optional<FileStamp> stamp = probe ? probe->stamp : std::nullopt;
        std::string real_path = probe && stamp ? std::move(probe->real_path) : std::string();
        const std::uint64_t size = stamp ? stamp->size : 0;
        total += size;
        std::string key = object_key(task_prefix, relative_key_of(f, request.base_path));
        keyed.push_back({f.path, key});
        progress.push_back(UploadFileProgress{
            .path = f.path, .key = std::move(key), .size = size, .queued = stamp, .real_path = std::move(real_path)});
    }
    // Two files under one key: the second would overwrite the first.
    if (auto st = check_unique_keys(keyed); !st) return fail(std::move(st.error()));

    // 6. The safety screen over every (local path, object key).
    std::vector<std::pair<std::filesystem::path, std::string>> pairs;
    for (const auto& k : keyed) pairs.emplace_back(k.path, k.key);
    auto failures = blocking(manager, [pairs = std::move(pairs)]() mutable {
        return guard::screen_upload_files(std::move(pairs));
    });
    if (!failures) return fail(AppError::other(failures.error().text()));
    if (!failures->empty()) {
        log::warn(kLogTarget, "rejecting upload request: {} of {} file(s) failed the safety screen: {}",
                  failures->size(), files.size(), guard::format_screen_failures(*failures, 20));
        return fail(AppError::upload(fmt::format("{} 个文件未通过安全检查，本次上传已拒绝: {}", failures->size(),
                                                 guard::format_screen_failures(*failures, 5))));
    }

    // 7-9. The task, registered.
    std::string id = uuid_v4();
    log::info(kLogTarget, "queueing upload task {}: {} file(s), {} bytes, source={}", id, progress.size(), total,
              request.base_path.value_or("multiple roots"));
    auto task = std::make_shared<UploadTask>(
        UploadTask::Init{.id = id,
                         .bucket = bucket,
                         .source = std::move(source),
                         .prefix = task_prefix,
                         .created_at = unix_seconds_now(manager.wall_clock()),
                         .files = std::move(progress),
                         .total_bytes = total,
                         .pin = StoragePin::of(*config),
                         .source_origin = root->origin()},
        *manager.mono_clock());
    manager.register_task(task);

    // 10-11. The settings as they are now; the runner waits for its slot without a thread.
    start_upload_runner(manager, std::move(task), manager.read_upload_config(), request.skip_existing,
                        request.delete_after_upload);
    return id;
}

}  // namespace tavik::upload
