#pragma once
// The one long-lived object of the upload side (state `manager`, also `uploadManager`): the
// services upload tasks report through, the stores they write, the settings, the task slots and
// the live tasks.

#include <memory>
#include <string>
#include <unordered_map>

#include "api/http_client.hpp"
#include "app/command.hpp"
#include "auth/store.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/semaphore.hpp"
#include "upload/config.hpp"
#include "upload/history.hpp"
#include "upload/tos_client.hpp"

namespace tavik::qc {
class QcHistoryStore;
}

namespace tavik::upload {

class UploadTask;

class UploadManager {
public:
    // `app` is the application handle (events, runtime); it outlives the manager. Settings start
    // at the defaults, the task slots at their max_concurrent_tasks, the task map empty.
    UploadManager(app::Context& app, std::string base_url, std::shared_ptr<TosClient> tos_client,
                  api::HttpClient backend_client, std::shared_ptr<auth::AuthStore> auth,
                  std::shared_ptr<UploadHistoryStore> history_store, std::shared_ptr<qc::QcHistoryStore> qc_history);
    UploadManager(const UploadManager&) = delete;
    UploadManager& operator=(const UploadManager&) = delete;

    // The upload side forgets its selected storage configuration and its cached temporary
    // credentials (after sign-in, session restore and every organisation change). Cannot fail.
    void reset_upload_credentials();

    // A copy of the current settings.
    UploadConfig read_upload_config() const;

    app::Context& app() const { return app_; }
    const std::string& base_url() const { return base_url_; }
    const std::shared_ptr<TosClient>& tos_client() const { return tos_client_; }
    const api::HttpClient& backend_client() const { return backend_client_; }
    const std::shared_ptr<auth::AuthStore>& auth() const { return auth_; }
    const std::shared_ptr<UploadHistoryStore>& history_store() const { return history_store_; }
    const std::shared_ptr<qc::QcHistoryStore>& qc_history() const { return qc_history_; }
    const std::shared_ptr<runtime::Semaphore>& task_slots() const { return task_slots_; }

private:
    app::Context& app_;
    std::string base_url_;
    std::shared_ptr<TosClient> tos_client_;
    api::HttpClient backend_client_;
    std::shared_ptr<auth::AuthStore> auth_;
    std::shared_ptr<UploadHistoryStore> history_store_;
    std::shared_ptr<qc::QcHistoryStore> qc_history_;
    std::shared_ptr<runtime::Semaphore> task_slots_;

    mutable runtime::RwLock config_lock_;  // the settings lock
    UploadConfig upload_config_;

    mutable runtime::RwLock tasks_lock_;  // the task-map lock
    std::unordered_map<std::string, std::shared_ptr<UploadTask>> tasks_;
};

}  // namespace tavik::upload
