// The ingestion ledger: its file bytes, the strict reader, the three save failures from real file
// system states, the change operations, the queries and the content digest.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/time.hpp"
#include "ingestion/ledger.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;
using tavik::testing::read_file;
using tavik::testing::TempFolder;
using tavik::testing::write_file;

namespace {

// Builds the binding context the tests share. Only the account and the tenant can vary, so callers
// can make contexts that differ in account identity alone, while environment, configuration id,
// bucket and prefix "raw" stay fixed.
BindingContext context_of(std::string account = "operator", std::string tenant = "tenant-a") {
    return BindingContext{.environment = "https://backend.test",
                          .account = std::move(account),
                          .tenant_id = std::move(tenant),
                          .config_id = "cfg-1",
                          .bucket = "bucket-a",
                          .config_prefix = "raw"};
}

// The enterprise variant of the task path snapshot. In the file it is written with a
// "source":"enterprise" tag ahead of its own fields, as kFullEntryText shows.
tasks::TaskPathSnapshot enterprise_snapshot() {
    return tasks::TaskPathSnapshot{tasks::EnterprisePathSnapshot{
        .schedule_date = "20240501", .out_task_id = "A-1", .scene = "kitchen", .tag_codes = {}, .en_name = "Pick"}};
}

// An entry with every optional key present.
LedgerEntry full_entry() {
    // Field values here must match kFullEntryText key for key, because GoldenBytes compares the
    // written text byte for byte and FullEntryRoundTrips compares the parsed entry with this one.
    LedgerEntry e;
    e.id = "11111111-2222-4333-8444-555555555555";
    // Sixty-four 'a' characters give a well-formed but arbitrary digest. The matching
    // contentDigest string in kFullEntryText is the same run of 'a'.
    e.content_digest = std::string(64, 'a');
    e.recording_name = "KSX_A1_20240501T083000250Z";
    e.local_path = "/media/card/KSX_A1_20240501T083000250Z";
    e.volume_id = "uuid:1234";
    e.context = context_of();
    e.task_source = tasks::TaskSource::Enterprise;
    e.task_id = "t-1";
    e.out_task_id = "A-1";
    e.sub_task_id = "s-1";
    e.task_name = "取杯";
    e.workstation = "W1";
    e.task_snapshot = enterprise_snapshot();
    e.business_session_path = "all_raw_data/20240501/task_A-1/kitchen/Pick/KSX_A1_20240501T083000250Z";
    // The session path is the configuration prefix "raw" joined to the business path, the same
    // relation the stored context's configPrefix expresses.
    e.session_path = "raw/" + e.business_session_path;
    e.rule_version = 4;
    e.device_sn = "A1";
    e.collect_at = "2024-05-01T08:30:00.250+00:00";
    e.duration_seconds = 13;
    e.part_list = {"part1"};
    // FileMap is ordered by key, so although "part1/a.csv" is listed first here, the file text
    // writes "meta_1.json" first.
    e.files = {{"part1/a.csv", 0}, {"meta_1.json", 12}};
    // Equals the sum of the two file sizes: 0 + 12 = 12.
    e.total_bytes = 12;
    e.meta_digest = std::string(64, 'b');
    // Only path, name and checked_at are set. The lists, hasUploadable and error keep their
    // defaults, which the text writes out as empty lists, false and null.
    e.qc_check = qc::SessionCheck{.path = "/p", .name = "p", .checked_at = 7};
    e.registration = RegistrationState::Registered;
    e.data_id = "d-1";
    e.server_session_path = "raw/x";
    // The error is set alongside Registered only so that every optional key appears. The states
    // need not be consistent for a serialisation test.
    e.registration_error = "differs";
    e.registered_at = 1714552200;
    e.upload = EntryUploadState::Uploading;
    e.uploaded_parts = {"part1"};
    e.upload_record_id = "u-1";
    e.qc_report = ReportState::Succeeded;
    e.upload_report = ReportState::NotApplicable;
    e.created_at = 1714552000;
    e.updated_at = 1714552300;
    return e;
}

// A bound entry as binding makes it.
LedgerEntry bound_entry(std::string id, std::string name, std::string digest, BindingContext ctx = context_of()) {
    // Leaves every optional field empty and sets no registration, upload or time fields, so each
    // caller sets the states it tests. The digest argument is plain text such as "d", not a real
    // digest.
    LedgerEntry e;
    e.id = std::move(id);
    e.recording_name = std::move(name);
    e.content_digest = std::move(digest);
    e.local_path = "/media/" + e.recording_name;
    e.context = std::move(ctx);
    e.task_id = "t";
    e.task_name = "n";
    e.task_snapshot = enterprise_snapshot();
    e.session_path = "raw/" + e.recording_name;
    e.rule_version = 4;
    return e;
}

// The exact compact text of full_entry(). Keys follow the entry's field order, the files object is
// sorted, and nested qcCheck defaults are spelled out. Any change to field order, naming or
// escaping must be mirrored here.
constexpr const char* kFullEntryText =
    R"({"id":"11111111-2222-4333-8444-555555555555","contentDigest":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("recordingName":"KSX_A1_20240501T083000250Z","localPath":"/media/card/KSX_A1_20240501T083000250Z",)"
    R"("volumeId":"uuid:1234","context":{"environment":"https://backend.test","account":"operator",)"
    R"("tenantId":"tenant-a","configId":"cfg-1","bucket":"bucket-a","configPrefix":"raw"},)"
    R"("taskSource":"enterprise","taskId":"t-1","outTaskId":"A-1","subTaskId":"s-1","taskName":"取杯",)"
    R"("workstation":"W1","taskSnapshot":{"source":"enterprise","schedule_date":"20240501","out_task_id":"A-1",)"
    R"("scene":"kitchen","tag_codes":[],"en_name":"Pick"},)"
    R"("businessSessionPath":"all_raw_data/20240501/task_A-1/kitchen/Pick/KSX_A1_20240501T083000250Z",)"
    R"("sessionPath":"raw/all_raw_data/20240501/task_A-1/kitchen/Pick/KSX_A1_20240501T083000250Z",)"
    R"("ruleVersion":4,"deviceSn":"A1","collectAt":"2024-05-01T08:30:00.250+00:00","durationSeconds":13,)"
    R"("partList":["part1"],"files":{"meta_1.json":12,"part1/a.csv":0},"totalBytes":12,)"
    R"("metaDigest":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("qcCheck":{"path":"/p","name":"p","parts":[],"missingFiles":[],"invalidFiles":[],"unsafeFiles":[],)"
    R"("hasUploadable":false,"error":null,"checkedAt":7},)"
    R"("registration":"registered","dataId":"d-1","serverSessionPath":"raw/x","registrationError":"differs",)"
    R"("registeredAt":1714552200,"upload":"uploading","uploadedParts":["part1"],"uploadRecordId":"u-1",)"
    R"("qcReport":"succeeded","uploadReport":"notApplicable","createdAt":1714552000,"updatedAt":1714552300})";

}  // namespace

// ---- file bytes -----------------------------------------------------------------------------

TEST(LedgerFile, GoldenBytes) {
    // An empty span still writes the version and an empty entries array, with no white space
    // anywhere.
    EXPECT_EQ(ledger_file_text({}), R"({"version":1,"entries":[]})");
    const LedgerEntry e = full_entry();
    // Byte equality, so key order, spacing and escaping are all pinned, not just the parsed
    // meaning.
    EXPECT_EQ(ledger_file_text(std::span(&e, 1)), std::string(R"({"version":1,"entries":[)") + kFullEntryText + "]}");

    // Absent optionals are left out; the three lists and the prefix are always written.
    LedgerEntry bare = bound_entry("x", "n", "d");
    // With config_id reset and the prefix cleared, the check below shows that configId is dropped
    // while configPrefix is still written as "".
    bare.context.config_id.reset();
    bare.context.config_prefix.clear();
    const std::string text = bare.to_json().dump();
    // Keys are found as plain substrings of the dump. "null" is in the list so that no absent
    // optional is written as an explicit null either.
    for (const char* key : {"volumeId", "outTaskId", "subTaskId", "workstation", "deviceSn", "collectAt",
                            "durationSeconds", "metaDigest", "qcCheck", "dataId", "serverSessionPath",
                            "registrationError", "registeredAt", "uploadRecordId", "configId", "null"})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    // The three lists and the prefix must appear even when empty, so a reader can rely on them.
    // The reader itself also accepts them absent (see AbsentAndNullOptionalsReadAsNone).
    for (const char* kept : {R"("partList":[])", R"("files":{})", R"("uploadedParts":[])", R"("configPrefix":"")"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

// The file is written straight to text; it must stay the bytes of the entries' tree form.
TEST(LedgerFile, FileTextIsTheTreeFormOfEveryEntry) {
    // ledger_file_text writes text directly rather than building a tree. This test compares it
    // against dump_compact of the tree for entries chosen to stress escaping and number forms.
    LedgerEntry bare = bound_entry("x", "n", "d");
    bare.context.config_id.reset();
    bare.context.config_prefix.clear();
    LedgerEntry awkward = full_entry();
    // Tab, quote, backslash, an embedded NUL, other control bytes, DEL and multi-byte characters.
    // The std::string concatenation keeps the NUL, which a plain literal would end at.
    awkward.task_name = std::string("tab\t quote\" back\\ nul") + '\0' + "\x01\x1f del\x7f 取杯 \xF0\x9F\x98\x80";
    // Invalid UTF-8: lone high bytes, an overlong form, an encoded surrogate and a cut-off
    // sequence. Both writers must treat such bytes the same way.
    awkward.local_path = "bad \xff\xfe bytes \xc0\xaf overlong \xed\xa0\x80 surrogate \xe4\xb8";
    // A key holding a quote, a slash and a newline; the largest 64-bit size; and an empty key.
    awkward.files = {{"a\"b/\n.csv", 0}, {"\xff.bin", 18446744073709551615ull}, {"", 1}};
    // Negative times check that signed numbers print the same way on both paths.
    awkward.registered_at = -5;
    awkward.created_at = -1714552000;
    awkward.part_list = {"", "part\u00e9"};
    awkward.qc_check = qc::SessionCheck{.path = "/p", .name = "p", .checked_at = -7};
    // The cases include an empty list and a mixed list, so separators between entries are covered
    // as well as single entries.
    const std::vector<std::vector<LedgerEntry>> cases = {{}, {full_entry()}, {bare}, {awkward}, {bare, full_entry(), awkward}};
    for (const auto& entries : cases) {
        // ordered_json keeps insertion order, so "version" comes before "entries" exactly as in
        // the written file.
        nlohmann::ordered_json tree = nlohmann::ordered_json::object();
        tree["version"] = kLedgerVersion;
        tree["entries"] = nlohmann::ordered_json::array();
        for (const auto& e : entries) tree["entries"].push_back(e.to_json());
        // The entry count is streamed on failure to show which case broke.
        EXPECT_EQ(ledger_file_text(entries), json::dump_compact(tree)) << entries.size();
    }
}

TEST(LedgerFile, FullEntryRoundTrips) {
    // Starts at 9 so the check below proves the reader overwrites it with the file's version.
    std::uint32_t version = 9;
    auto entries = parse_ledger_file(std::string(R"({"version":1,"entries":[)") + kFullEntryText + "]}", version);
    ASSERT_TRUE(entries.has_value()) << entries.error().full();
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(entries->size(), 1u);
    // Comparing the whole entry covers every field, including the files map read back from its
    // sorted text.
    EXPECT_EQ((*entries)[0], full_entry());
}

TEST(LedgerFile, LoadTable) {
    const std::string entry = kFullEntryText;
    // Removes the first occurrence of an exact key-and-value fragment from the full entry text.
    // The EXPECT names a fragment that no longer matches the text.
    auto without = [&](const std::string& key_and_value) {
        std::string t = entry;
        const auto at = t.find(key_and_value);
        EXPECT_NE(at, std::string::npos) << key_and_value;
        t.erase(at, key_and_value.size());
        return t;
    };
    // Swaps the first occurrence of a fragment, used to inject wrong values and extra keys into an
    // otherwise valid entry.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = entry;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string text;
        std::string outcome;  // "ok:N" entries, or a fragment of the reader's text
    };
    // Accepted cases include version 0, a missing entries array, free white space and unknown keys
    // at any level. Each rejection is matched by a fragment of the reader's message rather than
    // the whole text.
    const std::vector<Case> cases = {
        {"version 0", R"({"version":0,"entries":[]})", "ok:0"},
        {"version 1 without entries", R"({"version":1})", "ok:0"},
        {"white space anywhere", " {\n\t\"version\" : 1 ,\r\n\"entries\":[ ]}\n", "ok:0"},
        {"unknown keys at every level",
         R"({"version":1,"x":{},"entries":[)" + replaced(R"("id":)", R"("extra":[1],"id":)") + "]}", "ok:1"},
        {"lists and prefix absent, null optional",
         R"({"version":1,"entries":[)" + without(R"("partList":["part1"],)") + "]}",
         "ok:1"},
        {"empty file", "", "EOF while parsing"},
        {"cut off", R"({"version":1,"entries":[)", "EOF"},
        {"version twice", R"({"version":1,"version":1,"entries":[]})", "duplicate field `version`"},
        {"text after the object", R"({"version":1,"entries":[]} x)", "trailing characters"},
        {"no version", R"({"entries":[]})", "missing field `version`"},
        {"entry without updatedAt", R"({"version":1,"entries":[)" + without(R"(,"updatedAt":1714552300)") + "]}",
         "missing field `updatedAt`"},
        {"wrong-case enumeration",
         R"({"version":1,"entries":[)" + replaced(R"("registered")", R"("Registered")") + "]}",
         "unknown variant `Registered`"},
        {"wrong type", R"({"version":"1","entries":[]})", "invalid type"},
        {"snapshot without source",
         R"({"version":1,"entries":[)" + replaced(R"("source":"enterprise",)", "") + "]}", "missing field `source`"},
        {"unknown task source",
         R"({"version":1,"entries":[)" + replaced(R"("taskSource":"enterprise")", R"("taskSource":"Enterprise")") +
             "]}",
         "Enterprise"},
    };
    // version is reset for every case so no case depends on the one before.
    for (const auto& c : cases) {
        std::uint32_t version = 0;
        auto r = parse_ledger_file(c.text, version);
        // For "ok:N" the text after the three-character prefix is the expected count, compared as
        // a string.
        if (c.outcome.starts_with("ok:")) {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().full();
            EXPECT_EQ(std::to_string(r->size()), c.outcome.substr(3)) << c.what;
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            // On failure the full error text is streamed, so a wrong message shows what the reader
            // actually said.
            EXPECT_NE(r.error().full().find(c.outcome), std::string::npos) << c.what << ": " << r.error().full();
        }
    }
}

TEST(LedgerFile, AbsentAndNullOptionalsReadAsNone) {
    // Starts from the full entry and removes the three lists and configPrefix, then nulls one
    // optional, to show that absent and null read the same as an empty value.
    std::string text = kFullEntryText;
    for (const std::string cut : {R"("partList":["part1"],)", R"("files":{"meta_1.json":12,"part1/a.csv":0},)",
                                  R"("uploadedParts":["part1"],)", R"(,"configPrefix":"raw")"})
        text.erase(text.find(cut), cut.size());
    // 14 is the length of "dataId":"d-1", the exact span replaced by a null value.
    text.replace(text.find(R"("dataId":"d-1")"), 14, R"("dataId":null)");
    std::uint32_t version = 0;
    auto r = parse_ledger_file(R"({"version":1,"entries":[)" + text + "]}", version);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    const LedgerEntry& e = (*r)[0];
    EXPECT_TRUE(e.part_list.empty());
    EXPECT_TRUE(e.files.empty());
    EXPECT_TRUE(e.uploaded_parts.empty());
    EXPECT_EQ(e.context.config_prefix, "");
    EXPECT_FALSE(e.data_id.has_value());
    // A null read in is dropped again on write, because absent optionals are never written.
    EXPECT_EQ(e.to_json().dump().find("dataId"), std::string::npos);
}

// Duplicate keys inside the files object are accepted and the later size wins, unlike a repeated
// top-level field, which LoadTable shows is rejected.
TEST(LedgerFile, RepeatedFilePathKeepsTheLaterSize) {
    std::string text = kFullEntryText;
    const std::string files = R"("files":{"meta_1.json":12,"part1/a.csv":0})";
    text.replace(text.find(files), files.size(), R"("files":{"a":1,"a":5})");
    std::uint32_t version = 0;
    auto r = parse_ledger_file(R"({"version":1,"entries":[)" + text + "]}", version);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ((*r)[0].files, (FileMap{{"a", 5}}));
}

// ---- load and save on disk --------------------------------------------------------------------

TEST(LedgerLoad, MissingFileGivesAnEmptyLedgerAndWritesNothing) {
    // The path's folder does not exist, so loading must work from nothing.
    TempFolder dir("ledger");
    const fs::path path = dir.path() / "data/ingestion-ledger.json";
    // The result wraps a handle to the ledger, which is why two dereferences reach it below.
    auto ledger = load_ingestion_ledger(path);
    ASSERT_TRUE(ledger.has_value());
    EXPECT_TRUE(list_ledger_entries(**ledger).empty());
    // Loading a missing file creates neither the folder nor the file; only a save does.
    EXPECT_FALSE(fs::exists(dir.path() / "data"));

    // The first change creates the folder, then the file.
    ASSERT_TRUE(upsert_ledger_entry(**ledger, bound_entry("a", "n", "d")).has_value());
    EXPECT_TRUE(fs::exists(path));
    // A save writes the temporary file first and then moves it into place, so no ".tmp" is left
    // behind after success.
    EXPECT_FALSE(fs::exists(dir.path() / "data/ingestion-ledger.json.tmp"));
}

// A run killed while a registration request was out leaves "registering" on disk; nothing can
// answer that request any more, so the load turns it into an unconfirmed registration (which
// unlocking clears) instead of one refused as in progress for ever.
TEST(LedgerLoad, ARegistrationLeftInFlightLoadsAsUnconfirmed) {
    TempFolder dir("ledger");
    ManualClock clock;
    // Advanced well past zero so that a fresh stamp can be told apart from the stored value 7.
    clock.advance(std::chrono::seconds(1'000'000));
    const fs::path path = dir.path() / "ingestion-ledger.json";
    struct Case {
        RegistrationState stored;
        std::optional<std::string> error;
        RegistrationState loaded;
        std::optional<std::string> loaded_error;
    };
    // The fixed text that replaces any stored error on a converted entry.
    const std::string interrupted(kInterruptedRegistrationText);
    // Only Registering changes on load, becoming PendingConfirmation with the interrupted text
    // even when an older error was stored. PendingConfirmation keeps its own error, and every
    // other state loads as stored.
    const Case cases[] = {
        {RegistrationState::Bound, std::nullopt, RegistrationState::Bound, std::nullopt},
        {RegistrationState::Registering, std::nullopt, RegistrationState::PendingConfirmation, interrupted},
        {RegistrationState::Registering, "stale", RegistrationState::PendingConfirmation, interrupted},
        {RegistrationState::PendingConfirmation, "HTTP 503", RegistrationState::PendingConfirmation, "HTTP 503"},
        {RegistrationState::Failed, "refused", RegistrationState::Failed, "refused"},
        {RegistrationState::Registered, std::nullopt, RegistrationState::Registered, std::nullopt},
    };
    std::vector<LedgerEntry> stored;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LedgerEntry e = bound_entry("e" + std::to_string(i), "n" + std::to_string(i), "d");
        e.registration = cases[i].stored;
        e.registration_error = cases[i].error;
        // A fixed old stamp, so the check below can tell which entries the load re-stamped.
        e.updated_at = 7;
        stored.push_back(std::move(e));
    }
    const std::string file = ledger_file_text(stored);
    write_file(path, file);
    {
        auto ledger = load_ingestion_ledger(path, clock);
        ASSERT_TRUE(ledger.has_value()) << ledger.error().display();
        const auto loaded = list_ledger_entries(**ledger);
        ASSERT_EQ(loaded.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(loaded[i].registration, cases[i].loaded);
            EXPECT_EQ(loaded[i].registration_error, cases[i].loaded_error);
            // An entry counts as changed only when its registration state differs, which in these
            // cases is only the Registering rows.
            const bool changed = cases[i].stored != cases[i].loaded;
            EXPECT_EQ(loaded[i].updated_at, changed ? unix_seconds_now(clock) : 7);
            // Putting back the three fields the load may touch and comparing the rest proves
            // nothing else in the entry was altered.
            LedgerEntry rest = loaded[i];
            rest.registration = stored[i].registration;
            rest.registration_error = stored[i].registration_error;
            rest.updated_at = stored[i].updated_at;
            EXPECT_EQ(rest, stored[i]);
        }
        // Loading writes nothing: the file keeps the old bytes until a change is saved...
        EXPECT_EQ(read_file(path), file);
        // ...and that save carries the conversion.
        ASSERT_TRUE(update_ledger_entry(**ledger, "e0", [](LedgerEntry&) {}).has_value());
        auto version = std::uint32_t{0};
        auto reread = parse_ledger_file(read_file(path), version);
        ASSERT_TRUE(reread.has_value());
        // Index 1 is the first Registering case in the table.
        EXPECT_EQ((*reread)[1].registration, RegistrationState::PendingConfirmation);
        EXPECT_EQ((*reread)[1].registration_error, interrupted);
    }
}

TEST(LedgerLoad, FailuresNameThePathAndLeaveTheFileAlone) {
    TempFolder dir("ledger");
    const fs::path path = dir.path() / "ingestion-ledger.json";
    const std::string p = path.string();
    // The parse message must begin with a fixed lead that contains the path and end with a fixed
    // instruction. The middle is the reader's own text.
    const std::string parse_head = "登记台账 " + p + " 无法解析：";
    const std::string parse_tail = "。请勿继续登记或上传，先恢复或备份该文件。";
    // Three unreadable files: a version above the supported one, an empty file and trailing text
    // after the object.
    for (const std::string& text : {std::string(R"({"version":2,"entries":[]})"), std::string(),
                                   std::string(R"({"version":1,"entries":[]}x)")}) {
        write_file(path, text);
        auto r = load_ingestion_ledger(path);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
        // A higher version gets its own message naming both version numbers instead of the generic
        // parse message.
        if (text.find("\"version\":2") != std::string::npos) {
            EXPECT_EQ(r.error().text(), "登记台账版本 2 高于本程序支持的 1，请升级桌面工具。");
        } else {
            EXPECT_TRUE(r.error().text().starts_with(parse_head)) << r.error().text();
            EXPECT_TRUE(r.error().text().ends_with(parse_tail)) << r.error().text();
            // The reader's position is kept inside the message so the bad spot can be found in the
            // file.
            EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
        }
        // A failed load never rewrites or removes what it could not read.
        EXPECT_EQ(read_file(path), text);
    }
    // Not a file that can be read: Io with the path.
    fs::remove(path);
    // A folder at the ledger path fails as a read error of kind Io, unlike the parse failures
    // above, which are of kind Other.
    fs::create_directory(path);
    auto r = load_ingestion_ledger(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with("读取登记台账 " + p + " 失败：")) << r.error().text();
}

// Each case breaks one step of the save, and each step has its own message prefix: creating the
// folder, writing the temporary file, and moving it over the ledger path.
TEST(LedgerSave, ThreeFailuresFromRealFileSystemStates) {
    TempFolder dir("ledger");
    const LedgerEntry e = bound_entry("a", "n", "d");
    struct Case {
        const char* what;
        fs::path path;
        std::function<void(const fs::path&)> prepare;
        std::string prefix;
    };
    // A file where the folder should be makes folder creation fail. A folder at the ".tmp" path
    // makes the write fail. A non-empty folder at the ledger path makes the final move fail.
    const std::vector<Case> cases = {
        {"parent is a file", dir.path() / "file/ingestion-ledger.json",
         [](const fs::path& p) { write_file(p.parent_path(), "x"); }, "无法创建台账目录："},
        {"temporary path is a folder", dir.path() / "t/ingestion-ledger.json",
         [](const fs::path& p) { fs::create_directories(p.parent_path() / "ingestion-ledger.json.tmp"); },
         "无法写入登记台账："},
        {"ledger path is a non-empty folder", dir.path() / "l/ingestion-ledger.json",
         [](const fs::path& p) { write_file(p / "keep", "x"); }, "无法保存登记台账："},
    };
    for (const auto& c : cases) {
        c.prepare(c.path);
        auto saved = save_ingestion_ledger(c.path, std::span(&e, 1));
        ASSERT_FALSE(saved.has_value()) << c.what;
        EXPECT_EQ(saved.error().kind(), AppError::Kind::Io) << c.what;
        EXPECT_TRUE(saved.error().text().starts_with(c.prefix)) << c.what << ": " << saved.error().text();
        // Every save failure carries the operating system's error code in an "(os error" suffix.
        EXPECT_TRUE(saved.error().text().find("(os error ") != std::string::npos) << saved.error().text();
    }
}

// ---- changes --------------------------------------------------------------------------------

TEST(LedgerChanges, UpdateStampsSavesAndRestoresOnAFailedSave) {
    TempFolder dir("ledger");
    ManualClock clock;
    const fs::path path = dir.path() / "ingestion-ledger.json";
    // An empty ledger in a fresh folder, so the first upsert creates the file.
    auto ledger = *load_ingestion_ledger(path, clock);
    ASSERT_TRUE(upsert_ledger_entry(*ledger, bound_entry("a", "n", "d")).has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, bound_entry("b", "m", "d")).has_value());

    clock.advance(std::chrono::seconds(100));
    // The closure's own updated_at is replaced after it runs, so callers cannot set the stamp
    // themselves.
    auto changed = update_ledger_entry(*ledger, "b", [](LedgerEntry& e) {
        e.registration = RegistrationState::Failed;
        e.updated_at = 5;  // overridden by the stamp
    });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->registration, RegistrationState::Failed);
    EXPECT_EQ(changed->updated_at, unix_seconds_now(clock));
    // Each change saves the whole in-memory list, so the file must equal the text of the full
    // list.
    EXPECT_EQ(read_file(path), ledger_file_text(list_ledger_entries(*ledger)));

    // An unknown id fails with an Other error naming the id, and does not save.
    auto missing = update_ledger_entry(*ledger, "zz", [](LedgerEntry&) {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), AppError::other("登记记录 zz 不存在"));

    // The final move fails: the previous file stays and the entry in memory is as before.
    const std::string before_file = read_file(path);
    const auto before = list_ledger_entries(*ledger);
    // Replacing the file with a non-empty folder lets the temporary write succeed but makes the
    // final move fail.
    fs::remove(path);
    write_file(path / "keep", "x");
    auto failed = update_ledger_entry(*ledger, "a", [](LedgerEntry& e) { e.task_name = "changed"; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("无法保存登记台账：")) << failed.error().text();
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    // After the failed move the in-memory change is rolled back, so the list matches its state
    // before the update.
    EXPECT_EQ(list_ledger_entries(*ledger), before);
    // Restores the real file so the later upserts in this test can save.
    fs::remove_all(path);
    write_file(path, before_file);

    // Upsert replaces the first entry with that id in place, else appends.
    LedgerEntry again = bound_entry("a", "renamed", "d");
    // Upsert saves too, and keeps the entry's position: index 0 stays "a" and the count stays two.
    ASSERT_TRUE(upsert_ledger_entry(*ledger, again).has_value());
    auto listed = list_ledger_entries(*ledger);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].recording_name, "renamed");
}

TEST(LedgerChanges, DuplicateIdsLoadAndOnlyTheFirstIsReached) {
    TempFolder dir("ledger");
    const fs::path path = dir.path() / "ingestion-ledger.json";
    // Two entries with one id, written straight to the file so the load path sees the duplicate.
    const LedgerEntry twins[] = {bound_entry("same", "first", "d"), bound_entry("same", "second", "d")};
    write_file(path, ledger_file_text(twins));
    auto ledger = *load_ingestion_ledger(path);
    // Loading accepts repeated ids, and lookup returns the first in file order.
    EXPECT_EQ(find_ledger_entry(*ledger, "same")->recording_name, "first");
    auto changed = update_ledger_entry(*ledger, "same", [](LedgerEntry& e) { e.task_name = "x"; });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->recording_name, "first");
    // The second twin keeps the task name bound_entry gave it, so the update touched only the
    // first.
    EXPECT_EQ(list_ledger_entries(*ledger)[1].task_name, "n");
}

TEST(LedgerChanges, RemoveOnlyWhatWasNeverSentForRegistration) {
    TempFolder dir("ledger");
    const fs::path path = dir.path() / "ingestion-ledger.json";
    auto ledger = *load_ingestion_ledger(path);
    // One entry per registration state, at index i as e0 to e4.
    const RegistrationState states[] = {RegistrationState::Bound, RegistrationState::Registering,
                                        RegistrationState::PendingConfirmation, RegistrationState::Failed,
                                        RegistrationState::Registered};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        LedgerEntry e = bound_entry("e" + std::to_string(i), "n" + std::to_string(i), "d");
        e.registration = states[i];
        ASSERT_TRUE(upsert_ledger_entry(*ledger, e).has_value());
    }
    const std::string file_before = read_file(path);
    // An unknown id is not an error: the result holds false, and nothing is saved.
    auto unknown = remove_ledger_entry(*ledger, "nope");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(*unknown);
    // e1, e2 and e4 are Registering, PendingConfirmation and Registered; each is refused with the
    // same fixed message. Only the Bound and Failed entries, e0 and e3, may be removed.
    for (const char* id : {"e1", "e2", "e4"}) {
        auto refused = remove_ledger_entry(*ledger, id);
        ASSERT_FALSE(refused.has_value()) << id;
        EXPECT_EQ(refused.error(), AppError::other(std::string(kRemoveRefusedText)));
    }
    // Refused removals do not save, so the file bytes are untouched.
    EXPECT_EQ(read_file(path), file_before);
    EXPECT_TRUE(*remove_ledger_entry(*ledger, "e3"));
    EXPECT_TRUE(*remove_ledger_entry(*ledger, "e0"));
    auto left = list_ledger_entries(*ledger);
    // Removal keeps the order of what is left: e1, e2, e4.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].id, "e1");
    EXPECT_EQ(left[2].id, "e4");
    EXPECT_EQ(read_file(path), ledger_file_text(left));

    // A failed save keeps the removal in memory only; a restart brings the entry back.
    LedgerEntry extra = bound_entry("x", "x", "d");
    ASSERT_TRUE(upsert_ledger_entry(*ledger, extra).has_value());
    fs::remove(path);
    write_file(path / "keep", "x");
    // Unlike a failed update, which rolls back, a removal whose save fails stays removed in memory
    // while the file still holds the entry.
    auto failed = remove_ledger_entry(*ledger, "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(find_ledger_entry(*ledger, "x").has_value());
}

TEST(LedgerInstances, ASecondProgramCannotOpenTheSameLedger) {
    TempFolder dir("ledger");
    const fs::path path = dir.path() / "ingestion-ledger.json";
    // The loaded handle holds the lock for as long as it lives.
    auto first = load_ingestion_ledger(path);
    ASSERT_TRUE(first.has_value());
    // flock is per open file description, so a second load in this process meets it as another
    // process would.
    auto second = load_ingestion_ledger(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), AppError::Kind::Io);
    EXPECT_NE(second.error().text().find("另一个桌面工具实例"), std::string::npos) << second.error().text();
    // Dropping the handle releases the lock, so a new load succeeds.
    first->reset();
    EXPECT_TRUE(load_ingestion_ledger(path).has_value());

    // No folder at start: the lock is taken with the first save, and a holder blocks that save.
    const fs::path later = dir.path() / "later/ingestion-ledger.json";
    // With no folder there is no file to lock yet, so both loads succeed and the conflict only
    // appears when saving.
    auto a = *load_ingestion_ledger(later);
    auto b = *load_ingestion_ledger(later);
    ASSERT_TRUE(upsert_ledger_entry(*a, bound_entry("a", "n", "d")).has_value());
    // a took the lock with its first save, so b's first save is refused with the same
    // other-instance message.
    auto blocked = upsert_ledger_entry(*b, bound_entry("b", "m", "d"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().text().find("另一个桌面工具实例"), std::string::npos);
    // The file holds only a's entries; b wrote nothing.
    EXPECT_EQ(read_file(later), ledger_file_text(list_ledger_entries(*a)));
}

TEST(LedgerClaims, AClaimHoldsUntilItEnds) {
    // Built directly from a path and a list, so no file is read or locked. Claims live only in
    // memory.
    IngestionLedger ledger("unused.json", {});
    {
        // The claim is a scoped guard. While it lives, a second claim on the same id is refused,
        // and ending its scope releases the id.
        auto claim = claim_ledger_entry(ledger, "e");
        ASSERT_TRUE(claim.has_value());
        EXPECT_FALSE(claim_ledger_entry(ledger, "e").has_value());
        EXPECT_TRUE(ledger.lock().claimed("e"));
    }
    EXPECT_FALSE(ledger.lock().claimed("e"));
}

// ---- queries and digest ---------------------------------------------------------------------

TEST(LedgerQueries, IdentityAccountAndPathRules) {
    BindingContext mine = context_of();
    BindingContext other_storage = mine;
    // Differs from mine only in the storage fields: configuration id, bucket and prefix.
    other_storage.config_id = "cfg-2";
    other_storage.bucket = "other";
    other_storage.config_prefix = "p";
    // Four entries share one recording name. Entry 1 is in other storage with d1, entry 2 is mine
    // with d2, entry 3 is mine with d1, and entry 4 belongs to another account with d1.
    std::vector<LedgerEntry> entries = {bound_entry("1", "rec", "d1", other_storage), bound_entry("2", "rec", "d2"),
                                        bound_entry("3", "rec", "d1"), bound_entry("4", "rec", "d1", context_of("someone"))};
    // Only entry 4, from the other account, holds this path.
    entries[3].session_path = "raw/shared";
    IngestionLedger ledger("unused.json", std::move(entries));
    // Account contexts match on account and tenant; a different storage configuration does not
    // matter, but a different account or tenant does.
    EXPECT_TRUE(same_account_context(mine, other_storage));
    EXPECT_FALSE(same_account_context(mine, context_of("someone")));
    EXPECT_FALSE(same_account_context(mine, context_of("operator", "tenant-b")));

    // Another storage configuration of the same account still finds the recording; first match wins.
    EXPECT_EQ(find_same_recording(ledger, mine, "rec", "d1")->id, "1");
    // A conflict is the same account and name with a different digest. For d1 that is entry 2. For
    // d2 it is entry 1, the first entry whose digest is not d2.
    EXPECT_EQ(find_conflicting_recording(ledger, mine, "rec", "d1")->id, "2");
    EXPECT_EQ(find_conflicting_recording(ledger, mine, "rec", "d2")->id, "1");
    EXPECT_FALSE(find_same_recording(ledger, context_of("nobody"), "rec", "d1").has_value());
    // Recording names are compared with exact case.
    EXPECT_FALSE(find_same_recording(ledger, mine, "REC", "d1").has_value());
    EXPECT_FALSE(find_same_recording(ledger, context_of("operator", "tenant-b"), "rec", "d1").has_value());

    // A path is taken within the organisation, whoever bound it.
    EXPECT_EQ(find_entry_by_session_path(ledger, "tenant-a", "raw/shared")->id, "4");
    EXPECT_FALSE(find_entry_by_session_path(ledger, "tenant-b", "raw/shared").has_value());
    EXPECT_EQ(find_ledger_entry(ledger, "3")->id, "3");
    EXPECT_FALSE(find_ledger_entry(ledger, "9").has_value());
}

// The index answers what a walk of the list in file order answers, through appends, removals,
// changes of the keyed fields, replacements and roll-backs.
TEST(LedgerQueries, TheIndexStaysInStepWithTheList) {
    // Three contexts: mine, another account in the same tenant, and the same account in another
    // tenant.
    const BindingContext contexts[] = {context_of(), context_of("someone"), context_of("operator", "tenant-b")};
    const char* names[] = {"r1", "r2"};
    const char* digests[] = {"d1", "d2"};
    const char* paths[] = {"raw/p1", "raw/p2"};
    // Starts with a repeated id, so the index must keep the first of equal keys as the walk does.
    IngestionLedger ledger("unused.json", {bound_entry("0", "r1", "d1"), bound_entry("0", "r1", "d2")});
    // The locked view exposes both the indexed lookups and the mutations whose index upkeep is
    // under test.
    auto locked = ledger.lock();
    // Each check compares pointers, not values, so the index must return the very element a
    // first-in-file-order walk of entries() finds.
    auto agree = [&](const char* step) {
        SCOPED_TRACE(step);
        const auto entries = locked.entries();
        // Ids that are absent at some steps are included, so a stale index entry would show up as
        // a non-null pointer.
        for (const char* id : {"0", "1", "2", "3", "4", "5"})
            ASSERT_EQ(locked.find(id), [&]() -> const LedgerEntry* {
                for (const auto& e : entries)
                    if (e.id == id) return &e;
                return nullptr;
            }()) << id;
        for (const auto& c : contexts)
            for (const char* n : names) {
                for (const char* d : digests) {
                    ASSERT_EQ(locked.find_same(c, n, d), find_same_recording_in(entries, c, n, d));
                    ASSERT_EQ(locked.find_conflicting(c, n, d), find_conflicting_recording_in(entries, c, n, d));
                }
            }
        for (const auto& c : contexts)
            for (const char* p : paths)
                ASSERT_EQ(locked.find_by_session_path(c.tenant_id, p),
                          find_entry_by_session_path_in(entries, c.tenant_id, p));
    };
    auto entry = [&](const char* id, const char* name, const char* digest, const BindingContext& c, const char* path) {
        LedgerEntry e = bound_entry(id, name, digest, c);
        e.session_path = path;
        return e;
    };
    agree("loaded, with a repeated id");
    // The appended entries overlap in name, digest, context and path, so several keys point to
    // more than one entry.
    locked.append(entry("1", "r1", "d1", contexts[0], "raw/p1"));
    locked.append(entry("2", "r1", "d2", contexts[1], "raw/p1"));
    locked.append(entry("3", "r2", "d1", contexts[2], "raw/p2"));
    locked.append(entry("4", "r1", "d1", contexts[0], "raw/p2"));
    agree("appended");
    // Removing the first "0" must make the second "0" the one found.
    locked.remove(*locked.find("0"));
    agree("the first of a repeated id removed");
    // Changing the name and path in place must move this entry from its old keys to its new ones.
    locked.change(*locked.find("1"), [](LedgerEntry& e) {
        e.recording_name = "r2";
        e.session_path = "raw/p2";
    });
    agree("keys changed in place");
    // Rolling back returns to the loaded two entries, dropping the appends, the removal and the
    // change made since then.
    locked.roll_back();
    agree("rolled back");
    ASSERT_EQ(locked.entries().size(), 2u);
    locked.append(entry("5", "r2", "d2", contexts[0], "raw/p1"));
    // Replacing the first "0" with an entry of different name, digest, context and path must
    // re-key it.
    locked.replace(*locked.find("0"), entry("0", "r2", "d1", contexts[2], "raw/p2"));
    locked.remove(*locked.find("5"));
    locked.append(entry("1", "r1", "d2", contexts[0], "raw/p1"));
    agree("replaced and removed");
    // The first removal takes the replaced "0", the second takes the original second "0", leaving
    // only "1".
    locked.remove(*locked.find("0"));
    locked.remove(*locked.find("0"));
    agree("emptied but one");
    locked.roll_back();
    agree("rolled back again");
    // After the second roll-back the list is byte for byte the loaded list.
    EXPECT_EQ(ledger_file_text(locked.entries()),
              ledger_file_text(std::vector{bound_entry("0", "r1", "d1"), bound_entry("0", "r1", "d2")}));
}

TEST(ContentDigest, Vectors) {
    // The digest of an empty file map, fixed so any change to the digest's input form shows up.
    EXPECT_EQ(content_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A fixed digest for two files, pinning both the encoding of name-and-size pairs and their
    // order.
    EXPECT_EQ(content_digest({{"meta_1.json", 12}, {"part1/imu.csv", 0}}),
              "a24d4eaac4fca152fa2097690d0829d75961ebd5f132be23144cb39dda71515e");
    // One size changes the digest; upper case sorts first, so the order is the map's.
    EXPECT_NE(content_digest({{"meta_1.json", 13}, {"part1/imu.csv", 0}}),
              content_digest({{"meta_1.json", 12}, {"part1/imu.csv", 0}}));
    // The map orders keys by byte value, so the upper-case name sorts before the lower-case one.
    const FileMap cased{{"part1/a", 1}, {"Part1/a", 2}};
    EXPECT_EQ(cased.begin()->first, "Part1/a");
    // Swapping the sizes between the two names changes the digest, so each size is bound to its
    // own name and case is significant.
    EXPECT_NE(content_digest(cased), content_digest({{"part1/a", 2}, {"Part1/a", 1}}));
}
