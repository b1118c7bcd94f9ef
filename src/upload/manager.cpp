#include "upload/manager.hpp"

namespace tavik::upload {

UploadManager::UploadManager(app::Context& app, std::string base_url, std::shared_ptr<TosClient> tos_client,
                             api::HttpClient backend_client, std::shared_ptr<auth::AuthStore> auth,
                             std::shared_ptr<UploadHistoryStore> history_store,
                             std::shared_ptr<qc::QcHistoryStore> qc_history)
    : app_(app),
      base_url_(std::move(base_url)),
      tos_client_(std::move(tos_client)),
      backend_client_(std::move(backend_client)),
      auth_(std::move(auth)),
      history_store_(std::move(history_store)),
      qc_history_(std::move(qc_history)),
      task_slots_(std::make_shared<runtime::Semaphore>(UploadConfig{}.max_concurrent_tasks)) {}

void UploadManager::reset_upload_credentials() { tos_client_->reset_upload_credentials(); }

UploadConfig UploadManager::read_upload_config() const {
    auto guard = config_lock_.read();
    return upload_config_;
}

}  // namespace tavik::upload
