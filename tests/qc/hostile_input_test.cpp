// Hostile recordings: inputs inside the check's size caps that once hung it, took gigabytes or
// let an unsafe file pass. Each runs in a child process under a time and memory bound and must
// come back with its verdict. The bounds are guards, not speed goals: they are generous for a
// sanitizer build on a busy machine, yet each case once overran them by orders of magnitude.

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qc/calibration.hpp"
#include "qc/history.hpp"
#include "qc/meta.hpp"
#include "qc/report_files.hpp"
#include "qc/session_check.hpp"
#include "qc/unsafe_files.hpp"
#include "support/bounded_run.hpp"
#include "support/files.hpp"

namespace tavik::qc {
namespace {

namespace fs = std::filesystem;
using tavik::testing::run_bounded;
using tavik::testing::TempFolder;
using tavik::testing::write_file;

// Generous: a sanitized build on a loaded machine; a reader that loops or backtracks takes far longer.
constexpr auto kTimeBound = std::chrono::seconds(60);
constexpr std::uint64_t kMemoryBound = 64 * 1024 * 1024;

struct Hostile {
    std::string name;
    std::function<std::string()> verdict;  // runs in the child
    std::string expected;
    std::function<void()> prepare = [] {};  // runs before the child starts
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t k = 0; k < times; ++k) out += unit;
    return out;
}

std::string calibration(std::string text) {
    return validate_calibration_text(text).value_or("valid");
}

// A meta whose one stream names `count` parts from 10000 upwards, as a 3.3 MB file once did.
std::string many_parts_meta(std::size_t count) {
    std::string segments;
    for (std::size_t k = 0; k < count; ++k)
        segments += fmt::format("{}{{\"index\":{}}}", k ? "," : "", 10000 + k);
    return R"({"streams":{"imu":{"segments":[)" + segments + "]}}}";
}

class HostileInput : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, VerdictWithinBounds) {
    GetParam().prepare();
    const auto run = run_bounded(GetParam().verdict, kTimeBound);
    ASSERT_TRUE(run.finished) << "no verdict within " << kTimeBound.count() << " s";
    EXPECT_EQ(run.answer, GetParam().expected);
    EXPECT_LE(run.peak_bytes, kMemoryBound) << "took " << run.took.count() << " ms";
}

const std::size_t kFourMiB = kCalibrationFileCap;

INSTANTIATE_TEST_SUITE_P(
    Yaml, HostileInput,
    ::testing::Values(
        Hostile{"Comma", [] { return calibration("%YAML:1.0\n,"); },
                "did not find expected node content at byte 0 line 1 column 1"},
        Hostile{"BlankComma", [] { return calibration("%YAML:1.0\n ,"); },
                "did not find expected node content at byte 1 line 1 column 2"},
        Hostile{"NewlineComma", [] { return calibration("%YAML:1.0\n\n,"); },
                "did not find expected node content at byte 1 line 2 column 1"},
        Hostile{"CommentComma", [] { return calibration("%YAML:1.0\n# c\n,"); },
                "did not find expected node content at byte 4 line 2 column 1"},
        Hostile{"CommaList", [] { return calibration("%YAML:1.0\n,1,2,3"); },
                "did not find expected node content at byte 0 line 1 column 1"},
        Hostile{"OpenSequences", [] { return calibration(std::string(kFourMiB, '[')); },
                "nesting deeper than 64 levels at byte 64 line 1 column 65"},
        Hostile{"OpenMappings", [] { return calibration(std::string(kFourMiB, '{')); },
                "nesting deeper than 64 levels at byte 64 line 1 column 65"},
        Hostile{"Commas", [] { return calibration("[" + std::string(kFourMiB - 2, ',') + "]"); },
                "did not find expected node content at byte 1 line 1 column 2"},
        Hostile{"ManyDocuments", [] { return calibration(repeat("---\na: 1\n", 100000)); },
                "包含 100000 个 YAML 文档，应为 1 个"}),
    [](const auto& info) { return info.param.name; });

// The documents are made before the child starts and moved into the reader, so the bound counts
// what reading costs beyond holding the text.
std::string& big_meta() {
    static std::string text = R"({"ignored":[)" + repeat("0,", 8 * 1024 * 1024 - 16) + R"(0],"streams":{}})";
    return text;
}
std::string& big_report() {
    static std::string text = "[" + repeat("0,", 32 * 1024 * 1024 - 8) + "0]";
    return text;
}
std::string& big_history() {
    static std::string text = R"({"records":[{"id":"x","source":"s","path":"p","name":"n","parts":[1],"x":[)" +
                              repeat("[],", 4 * 1024 * 1024) + "0]}]}";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Json, HostileInput,
    ::testing::Values(
        Hostile{"MetaWithALongIgnoredArray",
                [] {
                    auto meta = parse_meta(std::move(big_meta()));
                    return meta ? fmt::format("{} streams", meta->streams.size()) : meta.error().full();
                },
                "0 streams", [] { big_meta(); }},
        Hostile{"ReportOfNumbers",
                [] {
                    auto records = parse_quality_report(std::move(big_report()));
                    return records ? std::string("read") : records.error().full();
                },
                "invalid type: integer `0`, expected struct QcRecord at line 1 column 2", [] { big_report(); }},
        Hostile{"HistoryFailingBeforeItsIgnoredTail",
                [] {
                    auto records = parse_qc_file(std::move(big_history()));
                    return records ? std::string("read") : records.error().full();
                },
                "invalid type: integer `1`, expected struct PartCheck at line 1 column 67", [] { big_history(); }},
        Hostile{"MetaOfManyEmptyObjects",
                [] {
                    auto meta = parse_meta(R"({"files":{"a":"b"},"x":[)" + repeat("{},", 2 * 1024 * 1024) + "{}]}");
                    return meta ? fmt::format("{} files", meta->files.size()) : meta.error().full();
                },
                "1 files"}),
    [](const auto& info) { return info.param.name; });

// Refused as the meta is read: a stream holds at most 10000 segments.
TEST(HostileSession, ManyPartIndexesFailTheSessionWithoutParts) {
    TempFolder dir;
    const fs::path session = dir.path() / "KSX_SN0001_20240101120000";
    write_file(session / "meta_20240101.json", many_parts_meta(209'999));
    const auto run = run_bounded(
        [&] {
            const SessionCheck check = check_session(session);
            return fmt::format("{} | parts {} | uploadable {}", check.error.value_or("-"), check.parts.size(),
                               check.has_uploadable);
        },
        kTimeBound);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, "解析 " + (session / "meta_20240101.json").string() +
                              " 失败: more than 10000 segments in one stream at line 1 column 160046 | parts 0 | "
                              "uploadable false");
    EXPECT_LE(run.peak_bytes, kMemoryBound);
}

TEST(HostileSession, DeepFolderUnderALowDescriptorLimitStillShowsItsBadFile) {
    TempFolder dir;
    const fs::path session = dir.path() / "KSX_SN0001_20240101120000";
    write_file(session / "meta_20240101.json", "{}");
    fs::path deep = session;
    std::string rel;
    for (int k = 0; k < 100; ++k) {
        deep /= "d";
        rel += "d/";
    }
    write_file(deep / "payload.exe", "MZ");
    const auto run = run_bounded(
        [&] {
            const rlimit low{64, 64};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
            std::string out;
            for (const UnsafeFile& f : check_session(session).unsafe_files) out += f.file + " | ";
            return out;
        },
        kTimeBound);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, rel + "payload.exe | ");
}

}  // namespace
}  // namespace tavik::qc
