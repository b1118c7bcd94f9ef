/*
 * Tests WalkGuard, which decides for each folder of a directory walk whether to enter it, skip it
 * as already visited, or refuse it as deeper than its bound. Folders are identified by device and
 * inode, so the same folder reached through a symbolic link or an open descriptor is recognised.
 */
#include "core/walk_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

TEST(WalkGuardTest, AFolderIsEnteredOnceAndNotBelowTheBound) {
    // With bound 3, depth 3 is entered and depth 4 is TooDeep. Only Enter results are recorded, so
    // the four Enter cases make visited() 4, while the AlreadyVisited and TooDeep cases add
    // nothing.
    WalkGuard guard(3);
    struct Case {
        FolderId id;
        std::size_t depth;
        WalkDecision want;
    } cases[] = {
        {{1, 10}, 0, WalkDecision::Enter},
        {{1, 11}, 3, WalkDecision::Enter},           // at the bound
        {{1, 12}, 4, WalkDecision::TooDeep},         // below it
        {{1, 10}, 1, WalkDecision::AlreadyVisited},  // met again (cycle)
        {{2, 10}, 1, WalkDecision::Enter},           // same inode, other device
        {{1, 12}, 2, WalkDecision::Enter},           // refused for depth only, so not recorded
    };
    for (const auto& c : cases)
        EXPECT_EQ(guard.enter(c.id, c.depth), c.want) << c.id.device << ":" << c.id.inode << " at " << c.depth;
    EXPECT_EQ(guard.visited(), 4u);
}

TEST(WalkGuardTest, PathsAndDescriptorsNameTheFolderTheyReachThroughLinks) {
    testing::TempFolder tmp("tavik-walkguard");
    fs::create_directories(tmp.path() / "a" / "b");
    // up points back at a, making the cycle a → b → up → a.
    fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "a" / "b" / "up");

    WalkGuard guard;
    EXPECT_TRUE(guard.should_enter(tmp.path() / "a", 0));
    EXPECT_TRUE(guard.should_enter(tmp.path() / "a" / "b", 1));
    EXPECT_EQ(guard.enter(tmp.path() / "a" / "b" / "up", 2), WalkDecision::AlreadyVisited);

    const int fd = ::open((tmp.path() / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(guard.enter_fd(fd, 5), WalkDecision::AlreadyVisited);
    ::close(fd);

    // An unreadable identity is the walk's own error to report, not the guard's.
    EXPECT_EQ(guard.enter(tmp.path() / "missing", 1), WalkDecision::Enter);
    // The depth check still applies when no identity can be read: kWalkDepthLimit + 1 is refused.
    EXPECT_EQ(guard.enter(tmp.path() / "missing", kWalkDepthLimit + 1), WalkDecision::TooDeep);
}

}  // namespace
}  // namespace tavik
