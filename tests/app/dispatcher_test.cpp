/*
 * Tests the command dispatcher through App::invoke and the argument reader behind it. Each call
 * builds an Invocation whose resolve and reject callbacks fill one shared promise, so the test
 * thread blocks until the command answers. The cases cover the command table's size and names,
 * exact-name lookup, the wording of argument refusals (missing key, bytes payload, NUL inside a
 * path, wrong JSON shapes), the not_implemented placeholder, the StateRegistry's
 * first-registration rule, and a text answer arriving as a parsed tree.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/files.hpp"

using namespace tavik;

namespace {

// ok is true when resolve fired and false when reject fired; value is the JSON either callback was
// given.
struct Answer {
    bool ok;
    nlohmann::json value;
};

// Runs one invocation through the dispatcher and waits for its answer.
std::optional<Answer> call(app::App& application, std::string name, nlohmann::json args, bool bytes = false) {
    // The promise sits behind a shared_ptr so both callbacks can keep it alive after the
    // invocation is moved into the dispatcher; the test expects only one of them to fire.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    command::Invocation inv;
    inv.command = std::move(name);
    inv.args = command::args_of(args);
    inv.bytes_payload = bytes;
    inv.responder.resolve = [promise](const nlohmann::json& v) { promise->set_value({true, v}); };
    inv.responder.reject = [promise](const nlohmann::json& v) { promise->set_value({false, v}); };
    // A false return is read as "no command ran", so the test gives back nullopt instead of
    // waiting on the future.
    if (!application.invoke(std::move(inv))) return std::nullopt;
    return fut.get();
}

// setup_app is never called on this App, so these tests reach only the dispatcher and bodies that
// need no registered state.
class DispatcherTest : public ::testing::Test {
protected:
    shell::HeadlessShell shell{std::nullopt};
    app::App application{shell, {}};
};

}  // namespace

// A repeated name would make the set smaller than the table, so both counts must be 54.
TEST_F(DispatcherTest, TableHasTheFiftyFourUniqueNames) {
    auto table = app::command_table();
    EXPECT_EQ(table.size(), 54u);
    std::set<std::string_view> names;
    for (const auto& e : table) names.insert(e.name);
    EXPECT_EQ(names.size(), 54u);
}

TEST_F(DispatcherTest, NamesMatchExactly) {
    // Capitals, a leading or trailing space, a prefix, a longer suffix and the empty name all
    // miss: lookup needs the exact name.
    for (const char* name : {"Login", "login ", " login", "list_upload", "list_upload_tasks1", ""}) {
        EXPECT_EQ(app::find_command(name), nullptr) << name;
        EXPECT_FALSE(call(application, name, nlohmann::json::object()).has_value()) << name;
    }
    EXPECT_NE(app::find_command("list_upload_tasks"), nullptr);
    // The refusal text keeps the caller's spelling, "Login" here.
    EXPECT_EQ(app::command_not_found_text("Login"), "Command Login not found");
}

TEST_F(DispatcherTest, MissingArgumentIsRefusedWithAPlainString) {
    auto a = call(application, "login", nlohmann::json::object());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    // The refusal is a bare JSON string, not a code and message object.
    EXPECT_EQ(a->value, "invalid args `req` for command `login`: command login missing required key req");
}

TEST_F(DispatcherTest, BytesPayloadIsRefused) {
    auto a = call(application, "login", nlohmann::json::object(), /*bytes=*/true);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value,
              "invalid args `req` for command `login`: command login expected a value for key req but the IPC call "
              "used a bytes payload");
}

// A path holding U+0000 would reach the system calls cut short, naming another file: every
// command that takes a path refuses it before its body runs, however deep the path sits.
TEST_F(DispatcherTest, PathsHoldingANulAreRefusedBeforeTheBody) {
    // The length 16 keeps the NUL and "zzz" (12 + 1 + 3 bytes); built from a plain C string the
    // value would end at "/tmp/imu.csv".
    const std::string cut = std::string("/tmp/imu.csv\0zzz", 16);
    const std::string said = R"(invalid value: string "/tmp/imu.csv\0zzz", expected a path without NUL characters)";
    // key is the top-level argument named in the refusal: a path nested in upload files, basePath
    // or recordingPaths is reported under "request".
    const struct {
        const char* cmd;
        nlohmann::json args;
        const char* key;
    } cases[] = {
        {"export_quality_report", {{"path", cut}}, "path"},
        {"import_quality_report", {{"path", cut}}, "path"},
        {"export_runtime_logs", {{"path", cut}}, "path"},
        {"start_upload", {{"request", {{"files", {{{"path", cut}}}}, {"deleteAfterUpload", true}}}}, "request"},
        {"start_upload", {{"request", {{"files", {{{"path", "/tmp/a"}}}}, {"basePath", cut}}}}, "request"},
        {"bind_recordings",
         {{"request", {{"recordingPaths", {"/tmp/a", cut}}, {"task", {{"source", "personal"}, {"taskId", "t"}, {"name", "n"}}}}}},
         "request"},
    };
    for (const auto& c : cases) {
        auto a = call(application, c.cmd, c.args);
        ASSERT_TRUE(a) << c.cmd;
        EXPECT_FALSE(a->ok) << c.cmd;
        EXPECT_EQ(a->value, fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.cmd, said)) << a->value.dump();
    }
}

TEST_F(DispatcherTest, UnbuiltCommandFailsAsOther) {
    std::string unbuilt;
    // Takes the first command whose body is the not_implemented placeholder, if there is one.
    for (const auto& entry : app::command_table())
        if (entry.body == &app::not_implemented) {
            unbuilt = std::string(entry.name);
            break;
        }
    if (unbuilt.empty()) GTEST_SKIP() << "every command is built";
    auto a = call(application, unbuilt, nlohmann::json::object());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    // The dumped text fixes the exact keys and values of the error object, with the command name
    // inside the message.
    EXPECT_EQ(a->value.dump(), R"({"code":"UNKNOWN","message":"not implemented: )" + unbuilt + R"("})");
}

TEST(ArgReaderTest, WrongShapesAreDescribedInTheReaderWords) {
    struct Case {
        nlohmann::json value;
        std::string expected;
    };
    std::string s;
    const Case for_string[] = {
        {5, "invalid type: integer `5`, expected a string"},
        {nullptr, "invalid type: null, expected a string"},
        {nlohmann::json::array(), "invalid type: sequence, expected a string"},
        {1.0, "invalid type: floating point `1.0`, expected a string"},
    };
    // The same string target takes each wrong shape; value_or("") turns an unexpected success into
    // a mismatch.
    for (const auto& c : for_string) EXPECT_EQ(command::read_arg(command::args_of(c.value), s).value_or(""), c.expected);

    std::uint64_t u = 0;
    // -1 has the right type but is out of range, so it is an "invalid value"; the string "7" is an
    // "invalid type".
    EXPECT_EQ(command::read_arg(command::args_of(-1), u).value_or(""), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(command::read_arg(command::args_of("7"), u).value_or(""), "invalid type: string \"7\", expected u64");
    // read_arg returns nullopt on success and writes the target, so 7 lands in u.
    EXPECT_FALSE(command::read_arg(command::args_of(7), u));
    EXPECT_EQ(u, 7u);
    std::uint32_t u32 = 0;
    // 4294967296 is 2^32, one past the largest u32, so it is refused as a value.
    EXPECT_EQ(command::read_arg(command::args_of(4294967296ull), u32).value_or(""),
              "invalid value: integer `4294967296`, expected u32");
    std::vector<std::string> list;
    // A list is refused at its first bad element, with that element's words and no index.
    EXPECT_EQ(command::read_arg(command::args_of(nlohmann::json::array({"a", 1})), list).value_or(""),
              "invalid type: integer `1`, expected a string");
}

TEST(StateRegistryTest, RegistersOnceAndFindsByType) {
    command::StateRegistry reg;
    struct A {
        int v;
    };
    EXPECT_EQ(reg.try_get<A>(), nullptr);
    // manage returns true only for the first object of a type; the second call returns false and
    // leaves A{1} registered.
    EXPECT_TRUE(reg.manage(std::make_shared<A>(A{1})));
    EXPECT_FALSE(reg.manage(std::make_shared<A>(A{2})));
    EXPECT_EQ(reg.try_get<A>()->v, 1);
}

// An answer written as text (the directory scan's) reaches a responder that only takes trees as
// the same value.
TEST_F(DispatcherTest, TextAnswersReachATreeResponderParsed) {
    tavik::testing::TempFolder tmp{"tavik-dispatch"};
    // The quotes and space in the file name check that escaping survives the trip from text to
    // tree.
    tmp.write("card/a \"b\".mp4", "abc");
    const auto answer = call(application, "scan_directory", {{"path", (tmp.path() / "card").string()}});
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no command");
    EXPECT_EQ(answer->value["root"], (tmp.path() / "card").string());
    ASSERT_EQ(answer->value["files"].size(), 1u);
    EXPECT_EQ(answer->value["files"][0]["name"], "a \"b\".mp4");
    // totalSize counts bytes: "abc" is 3.
    EXPECT_EQ(answer->value["totalSize"], 3);
}
