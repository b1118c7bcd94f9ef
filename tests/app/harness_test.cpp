#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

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
