#include <gtest/gtest.h>

#include <string>

#include "shell/channel.hpp"

namespace tavik::shell {
namespace {

TEST(ChannelTest, TextDepthCountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {"1", 0},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"({"a":"[[[{{{"})", 1},
        {R"({"a":"\"[[["})", 1},
        {R"({"a":"\\"}, [[]])", 2},
        {"]]]][", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
}

TEST(ChannelTest, ReadsTheFieldsOfAMessage) {
    auto m = parse_call_message(R"({"id":7,"kind":"invoke","cmd":"login","args":{"req":{"a":[1]}},"bytes":true})");
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.id, 7);
    EXPECT_EQ(m.kind, "invoke");
    EXPECT_EQ(m.cmd, "login");
    EXPECT_EQ(json::to_ordered_json(m.args), nlohmann::ordered_json::parse(R"({"req":{"a":[1]}})"));
    EXPECT_TRUE(m.bytes);

    auto plain = parse_call_message(R"({"cmd":5,"bytes":"yes"})");
    EXPECT_FALSE(plain.error);
    EXPECT_EQ(plain.id, nullptr);
    EXPECT_FALSE(plain.cmd);
    EXPECT_EQ(json::to_ordered_json(plain.args), nlohmann::ordered_json::object());
    EXPECT_FALSE(plain.bytes);

    EXPECT_EQ(parse_call_message("[1]").error, "the message is not a JSON object");
    EXPECT_TRUE(parse_call_message("{").error.has_value());
}

// Arguments as deep as the reader allows still reach the command (which refuses them with its
// own text); anything deeper is refused before it is parsed, keeping the id for the answer.
TEST(ChannelTest, RefusesDeepMessagesBeforeParsing) {
    auto nested = [](std::size_t levels) {
        return R"({"id":3,"cmd":"login","args":{"req":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    auto at_limit = parse_call_message(nested(kMaxMessageDepth - 2));
    EXPECT_FALSE(at_limit.error);
    EXPECT_EQ(at_limit.cmd, "login");

    for (std::size_t levels : {kMaxMessageDepth - 1, std::size_t(200'000)}) {
        auto m = parse_call_message(nested(levels));
        EXPECT_EQ(m.error, "recursion limit exceeded") << levels;
        EXPECT_EQ(m.id, 3) << levels;
        EXPECT_EQ(json::to_ordered_json(m.args), nlohmann::ordered_json::object());
    }
    // Unbalanced and deep: refused the same way, no parse at all.
    EXPECT_EQ(parse_call_message(std::string(1'000'000, '{')).error, "recursion limit exceeded");
}

// Half of a split emoji, as the page's JSON.stringify writes it, reads as U+FFFD; whole pairs
// and ordinary escapes stay as they were.
TEST(ChannelTest, LoneSurrogatesInACallReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string escaped;
        std::string read;
    } cases[] = {
        {R"(\ud83d)", fffd},
        {R"(\ude00)", fffd},
        {R"(a\ud83db)", "a" + fffd + "b"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\ude00\ud83d)", fffd + fffd},
        {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {R"(\ud83d\u0041)", fffd + "A"},
        {R"(\ud83d\n)", fffd + "\n"},
        {R"(\u00e9)", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto m = parse_call_message(R"({"id":1,"cmd":"x","args":{"name":")" + c.escaped + R"("}})");
        ASSERT_FALSE(m.error) << c.escaped << ": " << *m.error;
        EXPECT_EQ(json::to_ordered_json(m.args)["name"], c.read) << c.escaped;
    }
    // Only the call channel is lenient: stored files keep the strict reader.
    EXPECT_FALSE(json::parse(R"("\ud83d")"));
}

// A line the reader refuses still answers under its own id when the id could be read.
TEST(ChannelTest, ARefusedMessageKeepsItsId) {
    struct Case {
        std::string text;
        nlohmann::json id;
    } cases[] = {
        {R"({"id":9,"cmd":"login","args":{"a":}})", 9},
        {R"({"id":"call-1","cmd":"login","args":{"a":1,)", "call-1"},
        {R"({"cmd":"login","cmd":"logout","id":12})", 12},
        {R"({"args":{"id":4},"id":5,"cmd":"x",)", 5},
        {R"({"args":{"id":4},"cmd":"x",)", nullptr},
        {R"({"id":1,"id":2,"cmd":"x",)", nullptr},
        {R"({"id":{"a":1},"cmd":"x",)", nullptr},
        {R"({"note":"\"id\":3","cmd":)", nullptr},
        {R"(["id",3)", nullptr},
        {R"({"id":7 , "cmd":"x","args":{"s":"\x"}})", 7},
    };
    for (const auto& c : cases) {
        auto m = parse_call_message(c.text);
        EXPECT_TRUE(m.error) << c.text;
        EXPECT_EQ(m.id, c.id) << c.text;
    }
}

}  // namespace
}  // namespace tavik::shell
