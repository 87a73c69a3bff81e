/*
 * Wraps an epoll instance whose entries carry a kind and an id packed into the 64-bit user data,
 * so wait can hand both back without a lookup. start has to succeed before the other calls, which
 * pass the descriptor on unchecked.
 */
#include "base/wait_set.h"

#include <algorithm>

#include "base/debug_log.h"

namespace {

constexpr int KIND_SHIFT = 56;
constexpr int MAX_EVENTS = 256;

std::uint64_t tag(wait_kind kind, std::uint64_t id) noexcept {
    // The kind takes the top 8 bits and the id the low 56; higher id bits are dropped. Kind 2 with
    // id 5 gives 0x0200000000000005.
    return static_cast<std::uint64_t>(kind) << KIND_SHIFT | (id & ((std::uint64_t{1} << KIND_SHIFT) - 1));
}

}  // namespace

bool wait_set::start() {
    // A repeated start keeps the existing instance and what is registered in it.
    if (started()) return true;
    unique_fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    if (epoll.get() < 0) {
        debug_perror_fatal("Could not create socket");
        return false;
    }
    epoll_ = std::move(epoll);
    return true;
}

bool wait_set::add(int fd, std::uint32_t events, wait_kind kind, std::uint64_t id) noexcept {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag(kind, id);
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool wait_set::modify(int fd, std::uint32_t events, wait_kind kind, std::uint64_t id) noexcept {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag(kind, id);
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void wait_set::remove(int fd) noexcept { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

int wait_set::wait(int timeout_ms, std::span<wait_event> ready) noexcept {
    epoll_event events[MAX_EVENTS];
    // At most 256 events come back per call, however large ready is. An empty ready makes
    // epoll_wait fail, since it needs room for at least one.
    const int room = static_cast<int>(std::min<std::size_t>(ready.size(), MAX_EVENTS));
    const int got = ::epoll_wait(epoll_.get(), events, room, timeout_ms);
    // On an error or a signal got is -1, so the loop is skipped and the caller receives -1.
    for (int i = 0; i < got; ++i) {
        const std::uint64_t t = events[i].data.u64;
        ready[static_cast<std::size_t>(i)] = {static_cast<wait_kind>(t >> KIND_SHIFT),
                                              t & ((std::uint64_t{1} << KIND_SHIFT) - 1), events[i].events};
    }
    return got;
}
