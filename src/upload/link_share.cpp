/*
 * Flows get tickets in the order they are made. enter admits the lowest waiting ticket while fewer
 * than width_ flows are inside. leave widens width_ by one on success, makes it unlimited when no
 * other flow moved lately, or narrows it to the flows still inside when the failure was the
 * link's. All state sits under mu_, and cv_ wakes the waiters after every change.
 */
#include "upload/link_share.hpp"

#include <algorithm>

namespace tavik::upload {

LinkShare::Flow::Flow(LinkShare& link) : link_(link) {
    std::lock_guard lk(link_.mu_);
    ticket_ = link_.next_ticket_++;
    link_.flows_.insert(this);
}

LinkShare::Flow::~Flow() {
    std::lock_guard lk(link_.mu_);
    if (inside_) --link_.inside_;
    link_.flows_.erase(this);
    // The ended flow's last move stays counted, so others_moved_locked still sees it within
    // recent_.
    link_.ended_move_ = std::max(link_.ended_move_, last_move_);
    link_.cv_.notify_all();
}

bool LinkShare::Flow::enter(const std::stop_token& stop) {
    std::unique_lock lk(link_.mu_);
    link_.waiting_.insert(ticket_);
    const bool admitted = link_.cv_.wait(lk, stop, [this] {
        // Only the smallest waiting ticket may pass, so arrival order holds even when room opens
        // for several.
        return link_.inside_ < link_.width_ && *link_.waiting_.begin() == ticket_;
    });
    link_.waiting_.erase(ticket_);
    if (admitted) {
        inside_ = true;
        ++link_.inside_;
    }
    // The next in line may fit as well.
    link_.cv_.notify_all();
    return admitted;
}

void LinkShare::Flow::moved() {
    const auto now = link_.now_();
    std::lock_guard lk(link_.mu_);
    last_move_ = now;
}

bool LinkShare::Flow::leave(bool ok, bool short_of_link) {
    std::lock_guard lk(link_.mu_);
    if (inside_) {
        inside_ = false;
        --link_.inside_;
    }
    bool again = false;
    if (ok) {
        if (link_.width_ != std::numeric_limits<std::size_t>::max()) ++link_.width_;
    } else if (!link_.others_moved_locked(*this, link_.now_())) {
        // Nothing moves for anyone: fewer at once would not help, and those waiting may as well
        // find out now than one after another.
        link_.width_ = std::numeric_limits<std::size_t>::max();
    } else if (short_of_link) {
        // Example: width unlimited, three inside, one leaves starved: inside_ has already dropped
        // to 2, so the width becomes 2. With nobody left inside it becomes 1.
        link_.width_ = std::max<std::size_t>(1, std::min(link_.width_, link_.inside_));
        again = true;
    }
    link_.cv_.notify_all();
    return again;
}

bool LinkShare::others_moved_locked(const Flow& self, Clock::time_point now) const {
    Clock::time_point last = ended_move_;
    for (const Flow* f : flows_)
        if (f != &self) last = std::max(last, f->last_move_);
    // An epoch value means no move was ever seen, which never counts as recent.
    return last != Clock::time_point{} && now - last <= recent_;
}

std::size_t LinkShare::width() const {
    std::lock_guard lk(mu_);
    return width_;
}

}  // namespace tavik::upload
