#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "shell/headless/headless_shell.hpp"

namespace tavik::shell {
namespace {

// The shell keeps a window of the newest events, oldest first, and passes every event on.
TEST(HeadlessShellTest, KeepsOnlyTheNewestEvents) {
    struct Case {
        std::size_t kept;
        int emitted;
        std::vector<int> expected;  // the "n" of the events kept
    } cases[] = {
        {3, 2, {0, 1}},
        {3, 3, {0, 1, 2}},
        {3, 7, {4, 5, 6}},
        {1, 4, {3}},
        {0, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kept << " kept of " << c.emitted);
        int passed_on = 0;
        HeadlessShell shell(std::nullopt, [&](std::string_view, const nlohmann::ordered_json&) { ++passed_on; }, c.kept);
        for (int n = 0; n < c.emitted; ++n) EXPECT_TRUE(shell.emit("test://event", {{"n", n}}));
        std::vector<int> kept;
        for (const auto& e : shell.events()) {
            EXPECT_EQ(e.name, "test://event");
            kept.push_back(e.payload["n"].get<int>());
        }
        EXPECT_EQ(kept, c.expected);
        EXPECT_EQ(passed_on, c.emitted);
    }
}

}  // namespace
}  // namespace tavik::shell
