#include "upload/tos_client.hpp"

namespace tavik::upload {

TosClient::TosClient(std::string base_url, api::HttpClient http, std::shared_ptr<auth::AuthStore> auth)
    : base_url_(std::move(base_url)), http_(std::move(http)), auth_(std::move(auth)) {}

void TosClient::select_storage_config(std::optional<std::string> id) {
    {
        std::lock_guard lock(selection_mu_);
        selected_ = std::move(id);
    }
    std::lock_guard lock(cache_mu_);
    cached_.reset();
}

void TosClient::reset_upload_credentials() { select_storage_config(std::nullopt); }

std::optional<std::string> TosClient::selected_storage_config() const {
    std::lock_guard lock(selection_mu_);
    return selected_;
}

}  // namespace tavik::upload
