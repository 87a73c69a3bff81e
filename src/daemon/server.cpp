#include "daemon/server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/debug_log.h"
#include "base/text.h"
#include "cache/cache_purge.h"
#include "conf/config.h"

volatile std::sig_atomic_t dns_hup_pending = 0;
volatile std::sig_atomic_t dns_stats_pending = 0;

// A fresh message ID from the system's cryptographic generator. Its output is taken 64
// IDs at a time (glibc asks the kernel at every call), and every ID is used once.
std::uint16_t dns_random_id() {
    static std::uint16_t ids[64];
    static std::size_t left = 0;
    if (left == 0) {
        arc4random_buf(ids, sizeof ids);
        left = std::size(ids);
    }
    return ids[--left];
}

void dns_server::log_statistics() {
    dns_log_statistics(counters_, forwards_in_flight() + tls_tcp_.size(), router_.stats_text());
    // A second line once a TLS upstream was asked.
    if (dot_.counters().connects == 0) return;
    const std::string line = dot_counters_text(dot_.counters());
    system_log(LOG_INFO, "%s", line.c_str());
    debug_log("%s\n", line.c_str());
}

long dns_server::cache_entry_count() const { return dns_cache_entries(config.cache_file); }

void dns_server::set_clock(const clock_source& clock) {
    clock_ = &clock;
    cache_.set_clock(clock);
    last_tick_ms_ = clock.monotonic_ms();
    wall_offset_ = clock.wall_seconds() - last_tick_ms_ / 1000;
}

int dns_server::until_tick() const {
    const std::int64_t left = last_tick_ms_ + 1000 - clock_->monotonic_ms();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
}

std::int32_t dns_server::read_clock(dns_batch& batch) {
    const std::int64_t now_ms = clock_->monotonic_ms();
    const std::int64_t wall = clock_->wall_seconds();
    const std::int64_t offset = wall - now_ms / 1000;
    const std::int64_t delta = offset - wall_offset_;
    wall_offset_ = offset;
    if (delta > DNS_CLOCK_STEP || delta < -DNS_CLOCK_STEP) {
        // The entries were stamped by the clock before the step: they keep their ages.
        debug_log("Wall clock stepped by %lld seconds\n", static_cast<long long>(delta));
        flush_replies(batch);
        const cache_clock_step step{static_cast<std::uint32_t>(wall - delta), delta};
        cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time, &batch.cache, &step);
        local_.read_hosts(config.hosts_file, false);
    }
    // The lease and deny files, at most once a second (their times are the system's).
    local_.check(local_wall_ns());
    const std::int64_t elapsed = (now_ms - last_tick_ms_) / 1000;
    if (elapsed <= 0) return 0;
    last_tick_ms_ += elapsed * 1000;
    return static_cast<std::int32_t>(std::min<std::int64_t>(elapsed, INT32_MAX));
}

void dns_server::advance(dns_batch& batch) {
    const std::int32_t seconds = read_clock(batch);
    idle_pass(batch, seconds);
    if (seconds > 0) every_second(batch);
}

int dns_server::link_up(dns_batch& batch) {
    if (config.ppp_detect && router_.watches_interface()) batch.link_state = router_.link_up() ? 1 : 0;
    return dns_link_up(&batch.link_state);
}

bool dns_server::link_counts_up() const {
    if (config.ppp_detect && router_.watches_interface()) return router_.link_up();
    int state = -1;
    return dns_link_up(&state) != 0;
}

void dns_server::on_link_event(dns_batch& batch) {
    if (!router_.on_link_readable()) return;
    batch.link_state = router_.link_up() ? 1 : 0;
    if (router_.link_up()) {
        warm_up_.start();
        every_second(batch);
    }
}

void dns_server::every_second(dns_batch& batch) {
    if (router_.tick(clock_->monotonic_ms())) upstream_refused_ = router_.servers(UPSTREAM_MAIN).empty();
    // A link file is looked at once a second: its appearance starts the warm-up, as the
    // interface's event does.
    if (config.ppp_detect && !router_.watches_interface()) {
        int state = -1;
        const bool up = dns_link_up(&state) != 0;
        if (up && !link_was_up_) warm_up_.start();
        link_was_up_ = up;
    }
    if (warm_up_.queued() == 0 || !link_up(batch)) return;
    std::string name;
    std::uint16_t type = 0;
    while (!refreshing_.too_many(clock_->monotonic_ms()) && warm_up_.next(&name, &type)) {
        if (debug_log_active()) debug_log("Warm-up after link up: %s\n", escaped_name(name).c_str());
        refresh(batch, name.c_str(), type);
    }
}

dns_batch dns_server::begin_batch() {
    // An interface's state is known from its events; a file is tested when a miss asks.
    const int link = config.ppp_detect && router_.watches_interface() ? (router_.link_up() ? 1 : 0) : -1;
    return dns_batch{link, *replies_, cache_batch_, replies6_.get()};
}

void dns_server::flush_replies(dns_batch& batch) {
    batch.replies.flush();
    if (batch.replies6 != nullptr) batch.replies6->flush();
}

void dns_server::end_batch(dns_batch& batch) {
    // Replies first: they need not wait for the cache write.
    flush_replies(batch);
    cache_.end(batch.cache);
}

std::span<const std::uint8_t> dns_server::with_id(std::span<const std::uint8_t> bytes, std::uint16_t id) {
    const std::size_t len = std::min(bytes.size(), sizeof rewrite_);
    std::memcpy(rewrite_, bytes.data(), len);
    rewrite_[0] = static_cast<std::uint8_t>(id >> 8);
    rewrite_[1] = static_cast<std::uint8_t>(id);
    return {rewrite_, len};
}

void dns_server::reply(dns_batch& batch, const dns_reply_target& to, std::span<const std::uint8_t> bytes) {
    if (to.session != 0)
        tcp_.send(to.session, bytes);
    else
        reply_udp(batch, to.udp, bytes);
}

void dns_server::send_error_reply(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                                  const dns_reply_target& to) {
    std::uint8_t out[DNS_PACKET_SIZE];
    const std::size_t len = dns_build_error_reply(query, q, out);
    reply(batch, to, {out, len});
}

void dns_server::send_header_reply(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                                   std::uint16_t rcode, const dns_reply_target& to) {
    std::uint8_t out[DNS_PACKET_SIZE];
    const std::size_t len = dns_build_header_reply(query, q.edns, rcode, 0, out);
    reply(batch, to, {out, len});
}

void dns_server::reply_udp(dns_batch& batch, const pending_client& client, std::span<const std::uint8_t> bytes) {
    if (!client.addr.is_ipv6())
        batch.replies.send(client.addr, bytes, client.local);
    else if (batch.replies6 != nullptr)
        batch.replies6->send(client.addr, bytes, client.local);
}

void dns_server::new_query(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                           const dns_reply_target& to) {
    // A domain's question goes to its own servers: the name_server list's refusal does not
    // hold for it, and a server on a local subnet needs no link.
    const int list = router_.list_for(q.name);
    bool link_free = false;
    if (list != UPSTREAM_MAIN) {
        upstream_attempt a;
        a.list = list;
        a.generation = router_.generation(list);
        const upstream_choice c = router_.choose(a, clock_->monotonic_ms());
        link_free = c.index >= 0 && !router_.needs_link(list, c.index);
    }
    link_up(batch);  // an interface's state into the batch
    const resolution_context ctx{cache_,    batch.cache, *clock_, list == UPSTREAM_MAIN && upstream_refused_,
                                 &batch.link_state, &local_, link_free, to.session != 0,
                                 {reply_room_.get(), DNS_REPLY_ROOM}};
    apply(batch, dns_resolve(query, q, ctx), query, q, to);
}

void dns_server::apply(dns_batch& batch, const dns_resolution& r, std::span<const std::uint8_t> query,
                       const dns_question& q, const dns_reply_target& to) {
    switch (r.kind) {
        case resolution_kind::answer:
            reply(batch, to, r.reply_bytes());
            ++(r.cause == resolution_cause::blocked ? counters_.blocked
               : r.cause == resolution_cause::local ? counters_.local
                                                     : counters_.hits);
            if (r.link_down) {
                ++counters_.avoided;
                // A stale entry is refreshed once the link is up again (hosts entries and
                // fresh ones need nothing).
                if (r.refresh_type != 0) warm_up_.note(r.name, r.refresh_type);
            }
            if (r.negative) ++counters_.negative_hits;
            if (r.negative && !r.link_down && r.refresh_type == 0) ++counters_.negative_saved;
            if (r.cause == resolution_cause::hit && r.group == hit_group::address) ++counters_.hits_address;
            if (r.cause == resolution_cause::hit && r.group == hit_group::ptr) ++counters_.hits_ptr;
            if (r.cause == resolution_cause::hit && r.group == hit_group::other) ++counters_.hits_other;
            if (r.refresh_type != 0) refresh(batch, r.name, r.refresh_type);
            return;
        case resolution_kind::refusal:
            if (r.cause == resolution_cause::upstream_refused) ++counters_.refused_upstream;
            if (r.cause == resolution_cause::link_down) {
                ++counters_.refused_link_down;
                if (q.type == DNS_TYPE_A || q.type == DNS_TYPE_AAAA) warm_up_.note(q.name, q.type);
            }
            reply(batch, to, r.reply_bytes());
            return;
        case resolution_kind::forward:
            if (to.session != 0)
                forward_tcp(batch, query, q, to.session);
            else
                forward(batch, query, q, to.udp);
            return;
    }
}

void dns_server::idle_pass(dns_batch& batch, std::int32_t seconds) {
    age(seconds);
    time_out(batch);
}

void dns_server::age(std::int32_t seconds) {
    if (seconds <= 0) return;
    for (pending_request* entry = pending_.newest(); entry != nullptr; entry = entry->older)
        entry->age = entry->age > DNS_TIMEOUT_PASSES - seconds ? DNS_TIMEOUT_PASSES + 1 : entry->age + seconds;
    aged_ = true;
    // A countdown that starts at 0 or below never comes back to 0: no periodic purge. It
    // stops at the lowest value instead of wrapping round to a positive one.
    purge_due_ = purge_due_ || (purge_countdown_ > 0 && purge_countdown_ <= seconds);
    purge_countdown_ = purge_countdown_ < INT32_MIN + seconds ? INT32_MIN : purge_countdown_ - seconds;
}

void dns_server::time_out(dns_batch& batch) {
    if (aged_) {
        aged_ = false;
        for (pending_request* entry = pending_.newest(); entry != nullptr;) {
            // Taken before the entry may end.
            pending_request* const older = entry->older;
            if (entry->age > DNS_TIMEOUT_PASSES) {
                debug_log("Request timed out\n");
                ++counters_.refused_timeout;
                if (!upstream_silent_) {
                    upstream_silent_ = true;
                    system_log(LOG_WARNING, "upstream %s does not answer: a query timed out after %d seconds",
                               config.name_server, DNS_TIMEOUT_PASSES);
                }
                give_up(batch, entry);
            }
            entry = older;
        }
    }
    if (purge_due_) {
        purge_due_ = false;
        // The error replies of this pass go out before the rewrite, which may take long.
        flush_replies(batch);
        cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time, &batch.cache);
        local_.read_hosts(config.hosts_file, false);
        purge_countdown_ = config.purge_time / DNS_PURGE_DIVISOR;
        const std::int64_t now = clock_->monotonic_ms();
        last_purge_ms_ = now != 0 ? now : 1;
        reload_purge_waiting_ = false;
    } else if (reload_purge_waiting_ && clock_->monotonic_ms() - last_purge_ms_ >= reload_purge_gap_ms()) {
        // A reload's purge that waited for the one before it.
        purge_for_reload(batch);
    }
}

std::size_t dns_server::serve_listening(dns_batch& batch, int sock) {
    const int got = receiver_.receive(sock);
    if (got <= 0) return 0;
    for (int i = 0; i < got; ++i) {
        // Each after its own hang-up check, so that a configuration reread on a hang-up is
        // in force for the datagram.
        check_hangup(batch);
        on_query(batch, receiver_[static_cast<unsigned>(i)]);
    }
    return static_cast<std::size_t>(got);
}

void dns_server::serve_forwarding(dns_batch& batch, int sock) {
    for (int i = 0; i < DNS_FORWARD_BUDGET; ++i) {
        check_hangup(batch);
        // Looked up again for every datagram: the request ends with its answer.
        pending_request* const entry = pending_.find_by_socket(sock);
        if (entry == nullptr) return;
        udp_datagram d{};
        const int got = forwarder_.receive(sock, &d);
        if (got < 0 && errno == ECONNREFUSED) {
            // The server's port is closed (an ICMP error on the connected socket): the
            // query moves on at once rather than at its time-out.
            router_.failed(entry->attempt, upstream_failure::unreachable, clock_->monotonic_ms());
            const std::int64_t deadline = entry->attempt.deadline_ms;
            if (deadline != 0) deadlines_.erase({deadline, entry->sock.get(), entry});
            entry->attempt.deadline_ms = 0;
            if (!move_on(batch, entry)) give_up(batch, entry);
            return;
        }
        if (got <= 0) return;
        on_answer(batch, entry, d);
    }
}

void dns_server::serve(std::span<const wait_event> ready) {
    dns_batch batch = begin_batch();
    // 1. The clock, and its step correction before any append is stamped; the requests
    // age by the whole seconds passed (those forwarded in this wake-up start at 0).
    const std::int32_t seconds = read_clock(batch);
    age(seconds);
    // 2. The signals: a reload under the corrected clock.
    check_hangup(batch);
    // 3. The sockets. The listening ones first, taking turns a receive at a time, up to
    // DNS_LISTEN_BUDGET datagrams together: what stays queued is reported by the next
    // wait, after the answers and TCP had theirs.
    // A listening socket left with datagrams queued is taken out of the wait (served first
    // again at the next wake-up, which does not wait then): a socket the wait watches has
    // every arriving datagram wake it, which under a flood costs more than the queries.
    int listening[2];
    bool more[2] = {true, true};
    std::size_t listening_ready = 0;
    const auto take = [&](int fd) {
        for (std::size_t i = 0; i < listening_ready; ++i)
            if (listening[i] == fd) return;
        if (listening_ready < std::size(listening)) listening[listening_ready++] = fd;
    };
    for (std::size_t i = 0; i < listening_busy_count_; ++i) take(listening_busy_[i]);
    for (const wait_event& e : ready)
        if (e.kind == wait_kind::listening) take(static_cast<int>(e.id));
    for (std::size_t served = 0, left = listening_ready; left > 0 && served < DNS_LISTEN_BUDGET;) {
        for (std::size_t i = 0; i < listening_ready; ++i) {
            if (!more[i]) continue;
            const std::size_t got = serve_listening(batch, listening[i]);
            served += got;
            // A receive that did not fill every slot emptied the socket.
            if (got < udp_receiver::BATCH) {
                more[i] = false;
                --left;
            }
        }
    }
    const auto was_busy = [&](int fd) {
        for (std::size_t i = 0; i < listening_busy_count_; ++i)
            if (listening_busy_[i] == fd) return true;
        return false;
    };
    std::size_t busy = 0;
    int still[2];
    for (std::size_t i = 0; i < listening_ready; ++i) {
        const int fd = listening[i];
        if (more[i]) {
            if (!was_busy(fd)) waits_.remove(fd);
            still[busy++] = fd;
        } else if (was_busy(fd) &&
                   !waits_.add(fd, EPOLLIN, wait_kind::listening, static_cast<std::uint64_t>(fd))) {
            debug_perror("Could not wait on socket");
            still[busy++] = fd;  // served without the wait, at every wake-up
        }
    }
    std::copy(still, still + busy, listening_busy_);
    listening_busy_count_ = busy;
    // Then the answers, each forwarding socket up to DNS_FORWARD_BUDGET datagrams.
    for (const wait_event& e : ready)
        if (e.kind == wait_kind::forwarding) serve_forwarding(batch, static_cast<int>(e.id));
    // Then TCP: a read or write per connection, a few accepts per listening socket; and
    // the TLS connections.
    const std::int64_t now = tcp_now_ms();
    const auto on_query = [&](tcp_session& s, std::span<const std::uint8_t> q) { on_tcp_query(batch, s, q); };
    const auto on_answer = [&](tcp_forward& f, std::span<const std::uint8_t> a, const char* why) {
        on_tcp_answer(batch, f, a, why);
    };
    for (const wait_event& e : ready) {
        if (e.kind == wait_kind::tcp_listen || e.kind == wait_kind::tcp_session)
            tcp_.on_ready(e, now, on_query);
        else if (e.kind == wait_kind::tcp_forward)
            tcp_forwarder_.on_ready(e.id, e.events, on_answer);
        else if (e.kind == wait_kind::link)
            on_link_event(batch);
    }
    dot_.serve(ready, clock_->monotonic_ms(), [&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
        on_tls_answer(batch, c, a, w);
    });
    // 4. Time-outs and sweeps: the requests past 240 seconds, the attempts past their
    // server's time-out; once a second the resolv file and the warm-up.
    time_out(batch);
    expire_attempts(batch);
    if (seconds > 0) {
        every_second(batch);
        forwarder_.trim();
    }
    tcp_sweep(batch);
    tls_sweep(batch);
    // 5. The end of the batch: the replies, then the cache appends.
    end_batch(batch);
}

int dns_server::wait(int timeout_ms, std::span<wait_event, DNS_MAX_READY> ready) { return waits_.wait(timeout_ms, ready); }

void dns_server::run() {
    purge_countdown_ = config.purge_time / DNS_PURGE_DIVISOR;
    wait_event ready[DNS_MAX_READY];
    for (;;) {
        // Nothing ready when the next second is due, or the wait was interrupted (normally
        // by a hang-up: reload): the wake-up is made all the same.
        const int result = wait(listening_busy_count_ > 0 ? 0 : until_attempt_deadline(until_tick()), ready);
        serve({ready, result > 0 ? static_cast<std::size_t>(result) : 0});
    }
}
