#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <stdlib.h>

// Drives the real harness binary through its stdin/stdout protocol.
TEST(HarnessTest, AnswersUnknownCommandsAndArgumentRefusals) {
    std::string cmd = std::string("printf '%s\\n%s\\n' '{\"id\":1,\"cmd\":\"Login\",\"args\":{}}' "
                                  "'{\"id\":2,\"cmd\":\"login\",\"args\":{}}' | XDG_DATA_HOME=$(mktemp -d) ") +
                      TAVIK_HARNESS_PATH + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    EXPECT_EQ(pclose(p), 0);
    // Answers may come in any order; unknown names are answered at once.
    EXPECT_NE(out.find(R"({"id":1,"err":"Command Login not found"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":2,"err":"invalid args `req` for command `login`: command login missing required key req"})"),
              std::string::npos)
        << out;
}

// A line nested far deeper than any argument may be is refused before it is parsed or copied;
// the harness answers it with its id and serves the next line as usual.
TEST(HarnessTest, RefusesADeepLineAndAnswersTheNext) {
    char dir[] = "/tmp/tavik-harness-deep-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/in.jsonl";
    {
        FILE* f = std::fopen(input.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string deep = R"({"id":1,"cmd":"login","args":{"req":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}}\n";
        std::fputs(deep.c_str(), f);
        std::fputs(R"({"id":2,"cmd":"login","args":{}})" "\n", f);
        std::fclose(f);
    }
    std::string cmd = std::string("XDG_DATA_HOME=") + dir + " " + TAVIK_HARNESS_PATH + " < " + input + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out,
              "{\"id\":1,\"err\":\"invalid request line: recursion limit exceeded\"}\n"
              "{\"id\":2,\"err\":\"invalid args `req` for command `login`: command login missing required key req\"}\n");
    std::filesystem::remove_all(dir);
}
