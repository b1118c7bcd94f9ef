#pragma once
// The upload side's report of a quality-check run: failing sessions below "all_raw_data" go to
// the platform through the manager's backend client and session store.

#include <span>

#include "qc/platform.hpp"
#include "qc/results.hpp"

namespace tavik::upload {

class UploadManager;

// Reads the active organisation once, then for each session in order: a passing one is skipped
// silently; one outside "all_raw_data" is logged and skipped; the others are reported one at a
// time (nothing uploaded) and the outcome logged. Never fails; a failed report is not retried.
void report_failed_qc_results(const UploadManager& manager, std::span<const qc::SessionCheck> sessions);

// The same for the quality check, which knows nothing of the upload side. `manager` outlives it.
class QcFailureReports final : public qc::FailedCheckReporter {
public:
    explicit QcFailureReports(const UploadManager& manager) : manager_(manager) {}
    void report_failed_qc_results(std::span<const qc::SessionCheck> sessions) const override {
        upload::report_failed_qc_results(manager_, sessions);
    }

private:
    const UploadManager& manager_;
};

}  // namespace tavik::upload
