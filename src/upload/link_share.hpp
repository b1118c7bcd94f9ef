#pragma once
// The data requests (puts, parts) of one task share one link. On a slow link several requests at
// once crowd one another: a new connection's handshake queues behind the others' bytes and a
// starved connection backs off while its siblings move. Such a request is not at fault and must
// not spend its attempts: the task narrows to the requests in flight, the starved one waits for
// one of them to end and goes again, and every request that succeeds widens the task by one.
//
//   LinkShare::Flow flow(link);              // one logical request, its place in line
//   while (flow.enter(stop)) {               // waits for room on the link
//       ... send, calling flow.moved() as the peer acknowledges body bytes ...
//       if (!flow.leave(ok, short_of_link)) break;  // true: it waits and goes again
//   }
//
// A request that fails for want of the link while no other request of the task moved within
// `recent` (a dead link, the only request) is a failure like any other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>

namespace tavik::upload {

class LinkShare {
public:
    using Clock = std::chrono::steady_clock;

    class Flow {
    public:
        explicit Flow(LinkShare& link);
        Flow(const Flow&) = delete;
        Flow& operator=(const Flow&) = delete;
        ~Flow();

        // Waits, first come first served, until the link has room for one more request; false
        // (and outside) when `stop` was requested first.
        bool enter(const std::stop_token& stop);
        // The peer acknowledged more of this request's body.
        void moved();
        // The attempt ended: succeeded (`ok`), or failed for want of the link (`short_of_link`)
        // or otherwise. True when the failure is the link's while others moved: the task has
        // narrowed and the request goes again after `enter`, its attempt not spent.
        bool leave(bool ok, bool short_of_link);

    private:
        friend class LinkShare;
        LinkShare& link_;
        std::uint64_t ticket_;
        bool inside_ = false;
        Clock::time_point last_move_{};  // the epoch: never
    };

    // `recent`: how lately another request must have moved for a starved one to wait.
    explicit LinkShare(std::chrono::milliseconds recent, const std::function<Clock::time_point()>& now = Clock::now)
        : recent_(recent), now_(now) {}

    // Requests allowed in flight at once now (no limit: the largest size_t).
    std::size_t width() const;

private:
    bool others_moved_locked(const Flow& self, Clock::time_point now) const;

    const std::chrono::milliseconds recent_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::size_t width_ = std::numeric_limits<std::size_t>::max();
    std::size_t inside_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::set<std::uint64_t> waiting_;
    std::set<const Flow*> flows_;
    Clock::time_point ended_move_{};  // the last move of a request that has ended
};

}  // namespace tavik::upload
