// Refusals at queueing: each names what keeps the files back, and only files that are gone ask
// for a re-scan.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "qc/history.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_run.hpp"
#include "support/files.hpp"
#include "support/standin.hpp"
#include "upload/manager.hpp"
#include "upload/queue.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::TempFolder;

namespace {

// One request to queue and the exact message the page should get back for it.
struct Case {
    std::vector<std::string> files;  // below the folder
    std::string base;                // basePath below the folder, "" for none
    std::string message;             // the page's message
};

// Each request queued by an unprivileged user (root reads every folder); the page's message of each.
std::vector<std::string> refusals(const fs::path& dir, const std::vector<Case>& cases) {
    // Queues the cases in order inside a run bounded to 60 seconds. It hands back a JSON array
    // with one entry per case: "queued" or the refusal's message.
    auto run = tavik::testing::run_bounded(
        [&] {
            // Under root the run drops to an unprivileged group and user. The group goes first,
            // since a process that is no longer root can no longer change its group. If either
            // call fails, the returned text matches no expected message.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid failed");
            shell::HeadlessShell shell(std::nullopt);
            command::StateRegistry states;
            // Jobs handed to the context run at once on the calling thread.
            command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
            auto auth = tavik::testing::memory_auth_store();
            auto http = api::HttpClient::build();
            if (!http) return std::string("no http client");
            auto tos = std::make_shared<upload::TosClient>("http://127.0.0.1:9", *http, auth);
            auto qc_history = qc::load_qc_history(dir / "data" / "qc-history.json");
            upload::UploadManager manager{ctx.shell, ctx.workers(), "http://127.0.0.1:9", tos, *http, auth, nullptr,
                                          qc_history};
            nlohmann::json out = nlohmann::json::array();
            for (const auto& c : cases) {
                upload::UploadRequest request;
                for (const auto& f : c.files) request.files.push_back({.path = (dir / f).string()});
                if (!c.base.empty()) request.base_path = (dir / c.base).string();
                auto id = upload::queue_upload_task(manager, std::move(request));
                // A refusal is recorded by the message field of its JSON form, the text the page
                // shows.
                out.push_back(id ? "queued" : id.error().to_json()["message"].get<std::string>());
            }
            return out.dump();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(run.finished);
    // Parsing without exceptions yields a discarded value on bad text, so a crashed or unfinished
    // run fails the array check instead of throwing.
    auto answer = nlohmann::json::parse(run.answer, nullptr, false);
    EXPECT_TRUE(answer.is_array()) << run.answer;
    // On failure, one empty string per case keeps the caller's size check passing, so each case
    // still reports its own mismatch.
    return answer.is_array() ? answer.get<std::vector<std::string>>() : std::vector<std::string>(cases.size());
}

TEST(QueueRefusals, NameTheirCauseAndAskForAReScanOnlyForGoneFiles) {
    TempFolder tmp{"tavik-queue"};
    const fs::path d = tmp.path();
    tmp.write("card/ok/a.csv", "a\n");
    tmp.write("card/locked/b.csv", "b\n");
    tmp.write("real/c.csv", "c\n");
    // A directory whose name ends in .csv, to be refused as not a regular file.
    fs::create_directories(d / "card" / "folder.csv");
    // Three symbolic links: a folder inside the card, the card folder itself, and a single file.
    fs::create_directory_symlink(d / "real", d / "card" / "linked");
    fs::create_directory_symlink(d / "card", d / "card-link");
    fs::create_symlink(d / "card" / "ok" / "a.csv", d / "card" / "link.csv");
    // Symbolic links are skipped because setting permissions follows them. Files get read for the
    // owner and for others so the unprivileged user can read them, and folders get every
    // permission.
    for (const auto& e : fs::recursive_directory_iterator(d))
        if (!e.is_symlink()) fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(d, fs::perms::all);
    // Only this folder shuts out the unprivileged user, giving the permission-denied cause.
    fs::permissions(d / "card" / "locked", fs::perms::none);

    const std::string card = (d / "card").string();
    const std::string denied = fmt::format(
        "upload failed: permission denied: 1 selected file(s) lie where this program may not read. Examples: "
        "{}/locked/b.csv (Permission denied (os error 13))",
        card);
    // The first case passes every path check and is refused only for the missing organisation, so
    // the file itself was acceptable. With four gone files the message counts all four but lists
    // three examples, and the readable file in the mixed case adds no cause.
    const std::vector<Case> cases{
        {{"card/ok/a.csv"}, "card", "no organisation selected"},
        {{"card/locked/b.csv"}, "card", denied},
        {{"card/locked/b.csv"}, "", denied},
        {{"card/linked/c.csv"}, "card",
         fmt::format("upload failed: {0}/linked is a symbolic link: 1 selected file(s) are reached through a symbolic "
                     "link, which is not followed. Examples: {0}/linked/c.csv ({0}/linked is a symbolic link)",
                     card)},
        {{"card-link/ok/a.csv"}, "card-link",
         fmt::format("upload failed: {0}-link is a symbolic link: 1 selected file(s) are reached through a symbolic "
                     "link, which is not followed. Examples: {0}-link/ok/a.csv ({0}-link is a symbolic link)",
                     card)},
        {{"card/link.csv"}, "card",
         fmt::format("upload failed: {0}/link.csv is a symbolic link: 1 selected file(s) are reached through a "
                     "symbolic link, which is not followed. Examples: {0}/link.csv (not a file)",
                     card)},
        {{"card/folder.csv"}, "card",
         fmt::format("upload failed: not a file: 1 selected path(s) are not regular files. Examples: {}/folder.csv "
                     "(not a file)",
                     card)},
        {{"card/g1.csv", "card/g2.csv", "card/g3.csv", "card/g4.csv"}, "card",
         fmt::format("upload failed: 4 selected file(s) are no longer available. Re-scan the device before "
                     "uploading. Examples: {0}/g1.csv (No such file or directory (os error 2)); {0}/g2.csv (No such "
                     "file or directory (os error 2)); {0}/g3.csv (No such file or directory (os error 2))",
                     card)},
        // Causes in the order they first appear, the re-scan only for the gone file.
        {{"card/ok/a.csv", "card/locked/b.csv", "card/gone.csv", "card/linked/c.csv"}, "card",
         fmt::format("upload failed: permission denied: 1 selected file(s) lie where this program may not read. "
                     "Examples: {0}/locked/b.csv (Permission denied (os error 13)). 1 selected file(s) are no longer "
                     "available. Re-scan the device before uploading. Examples: {0}/gone.csv (No such file or "
                     "directory (os error 2)). {0}/linked is a symbolic link: 1 selected file(s) are reached through "
                     "a symbolic link, which is not followed. Examples: {0}/linked/c.csv ({0}/linked is a symbolic "
                     "link)",
                     card)},
    };
    const auto got = refusals(d, cases);
    // Gives the owner back access to the locked folder so the temporary folder can be removed
    // afterwards.
    fs::permissions(d / "card" / "locked", fs::perms::owner_all);
    // Stops before indexing when the sizes differ.
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].message) << "case " << i;
}

}  // namespace
