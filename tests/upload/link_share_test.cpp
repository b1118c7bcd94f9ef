// The rules by which the requests of one task share a link: who waits for the link instead of
// spending an attempt, how far the task narrows and how it widens again, and that a wait ends at a
// cancel. Time is a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <stop_token>

#include "upload/link_share.hpp"

using namespace tavik::upload;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();

struct FakeTime {
    LinkShare::Clock::time_point now = LinkShare::Clock::time_point{} + 1h;
    LinkShare link{15s, [this] { return now; }};
};

// One request's attempt, entered at once (the link has room).
std::unique_ptr<LinkShare::Flow> entered(LinkShare& link) {
    auto f = std::make_unique<LinkShare::Flow>(link);
    EXPECT_TRUE(f->enter(std::stop_token{}));
    return f;
}

}  // namespace

// Three requests in flight; one of them ends its attempt after the others have (or have not)
// moved. A request starved of the link while another moved lately waits and goes again, the task
// narrowed to those still in flight; any other failure, or a starved one on a link where nothing
// moved lately, is spent as an attempt and leaves the width alone (or opens it fully).
TEST(LinkShareTest, AStarvedRequestWaitsOnlyWhileOthersMove) {
    const struct {
        const char* name;
        bool others_moved;
        std::chrono::seconds since_move;
        bool short_of_link;
        bool goes_again;
        std::size_t width;
    } cases[] = {
        {"starved while others move", true, 5s, true, true, 2},
        {"starved, others moved long ago", true, 20s, true, false, kOpen},
        {"starved, nobody ever moved", false, 0s, true, false, kOpen},
        {"the peer's failure while others move", true, 5s, false, false, kOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime t;
        auto a = entered(t.link), b = entered(t.link), c3 = entered(t.link);
        if (c.others_moved) {
            b->moved();
            c3->moved();
        }
        t.now += c.since_move;
        EXPECT_EQ(a->leave(false, c.short_of_link), c.goes_again);
        EXPECT_EQ(t.link.width(), c.width);
    }
}

// Narrowed to one, a success widens by one each time; a link where nothing has moved for a while
// opens fully, so that a dead link fails its requests side by side rather than one by one.
TEST(LinkShareTest, TheTaskWidensWithEachSuccessAndOpensOnADeadLink) {
    FakeTime t;
    auto a = entered(t.link), b = entered(t.link);
    b->moved();
    ASSERT_TRUE(a->leave(false, true));
    EXPECT_EQ(t.link.width(), 1u);
    EXPECT_FALSE(b->leave(true, false));  // done: nothing to go again for
    EXPECT_EQ(t.link.width(), 2u);

    auto c = entered(t.link);
    c->moved();
    ASSERT_TRUE(a->enter(std::stop_token{}));
    t.now += 1s;
    ASSERT_TRUE(a->leave(false, true));
    EXPECT_EQ(t.link.width(), 1u);

    t.now += 60s;
    EXPECT_FALSE(c->leave(false, true));
    EXPECT_EQ(t.link.width(), kOpen);
}

// A request waiting for room goes in when the one in flight ends, and a cancel ends its wait.
TEST(LinkShareTest, AWaitForRoomEndsWhenTheLinkFreesOrAtACancel) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "room");
        FakeTime t;
        auto a = entered(t.link), b = entered(t.link);
        b->moved();
        ASSERT_TRUE(a->leave(false, true));  // width 1, b in flight

        std::stop_source stop;
        auto waiting = std::async(std::launch::async, [&] { return a->enter(stop.get_token()); });
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "went in beside the request in flight";
        if (cancel) stop.request_stop();
        else b->leave(true, false);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), !cancel);
    }
}
