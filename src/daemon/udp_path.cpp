#include "daemon/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/debug_log.h"
#include "base/own_address.h"
#include "base/system_log.h"
#include "base/text.h"
#include "conf/config.h"
#include "daemon/local_net.h"

namespace {

// The RCODE of an answer that moves the query on to the next server, with SERVFAIL.
constexpr unsigned DNS_RCODE_REFUSED = 5;

// Logs format, whose one conversion is %s, with the sender's address of d.
void log_source(const char* format, const udp_datagram& d) { debug_log_address(format, d.src); }

// True when d comes from a network of the interface it arrived on.
bool is_local_client(const udp_datagram& d) { return dns_is_local_client(d.src, d.ifindex); }

// The client that sent d, asking q.
pending_client client_of(const udp_datagram& d, const dns_question& q) {
    return {d.src, q.header.id, d.dst};
}

// Where a reply to a UDP client goes.
dns_reply_target udp_target(const pending_client& client) { return {client, 0}; }

// True when d came from the address entry was forwarded to (a link-local upstream on the
// interface it was sent by).
bool from_upstream(const udp_datagram& d, const pending_request& entry) {
    return entry.upstream.same_host(d.src);
}

// Logs "Dropping answer from <address> port <port>: <reason>" for a datagram received on
// a forwarding socket that is not taken as the answer.
void log_dropped_answer(const udp_datagram& d, const char* reason) {
    if (!debug_log_active()) return;
    debug_log("Dropping answer from %s port %d: %s\n", d.src.log_text().c_str(), d.src.port(),
              reason);
}

}  // namespace

bool dns_server::is_own_forward(const udp_datagram& d, std::uint16_t id) const {
    // The ID alone would catch a client of this machine whose ID happens to be one of them:
    // the query must also come from the port that request left from.
    if (pending_.find_by_forward(d.src.port(), id) == nullptr) return false;
    return dns_is_own_address(d.src);
}

pending_age dns_server::evict_age() const {
    return {clock_->monotonic_ms(), std::max(PENDING_EVICT_FLOOR_MS, DNS_EVICT_RTT_FACTOR * upstream_rtt_ms_)};
}

namespace {

// The set of ended forwards key belongs to.
std::size_t ended_bucket(std::uint32_t key) noexcept { return (key * 0x9E3779B1u) >> 18; }

}  // namespace

void dns_server::note_forward_ended(const pending_request& entry) {
    if (entry.local_port <= 0 || entry.local_port > 65535 || entry.sock.get() < 0) return;
    static_assert(DNS_ENDED_BUCKETS == std::size_t{1} << 14);
    if (!ended_) ended_ = std::make_unique<ended_forward[]>(DNS_ENDED_BUCKETS * DNS_ENDED_WAYS);
    const std::uint32_t key = static_cast<std::uint32_t>(entry.local_port) << 16 | entry.forwarded_id;
    const std::uint32_t now = static_cast<std::uint32_t>(clock_->monotonic_ms());
    ended_forward* const set = &ended_[ended_bucket(key) * DNS_ENDED_WAYS];
    ended_forward* place = set;
    for (std::size_t i = 0; i < DNS_ENDED_WAYS; ++i) {
        if (set[i].key == key || set[i].key == 0) {
            place = &set[i];
            break;
        }
        if (now - set[i].ended_ms > now - place->ended_ms) place = &set[i];
    }
    *place = {key, now};
}

bool dns_server::late_answer(int port, std::uint16_t id) const {
    if (!ended_ || port <= 0 || port > 65535) return false;
    const std::uint32_t key = static_cast<std::uint32_t>(port) << 16 | id;
    const std::uint32_t now = static_cast<std::uint32_t>(clock_->monotonic_ms());
    const ended_forward* const set = &ended_[ended_bucket(key) * DNS_ENDED_WAYS];
    for (std::size_t i = 0; i < DNS_ENDED_WAYS; ++i)
        if (set[i].key == key) return now - set[i].ended_ms <= static_cast<std::uint32_t>(DNS_LATE_ANSWER_MS);
    return false;
}

void dns_server::note_round_trip(std::int64_t rtt_ms) {
    const std::int64_t rtt = std::max<std::int64_t>(0, rtt_ms);
    upstream_rtt_ms_ = upstream_rtt_ms_ == 0 ? rtt : upstream_rtt_ms_ + (rtt - upstream_rtt_ms_) / 8;
}

void dns_server::refuse_full(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                             const dns_reply_target& to) {
    debug_log("Pending list full of young requests, refusing (id: %d)\n", q.header.id);
    note_eviction();
    send_error_reply(batch, query, q, to);
}

void dns_server::finish(pending_request* entry) {
    if (entry != nullptr && entry->attempt.deadline_ms != 0)
        deadlines_.erase({entry->attempt.deadline_ms, entry->sock.get(), entry});
    if (tls_pending_.erase(entry) != 0) dot_.cancel(reinterpret_cast<std::uintptr_t>(entry));
    std::unique_ptr<pending_request> ended = pending_.take(entry);
    if (!ended) return;
    // Carried over TCP: the connection goes with it.
    if (ended->over_tcp != 0) {
        const auto carried = udp_over_tcp_.find(ended->over_tcp);
        if (carried != udp_over_tcp_.end()) {
            tcp_forwarder_.close(carried->second.first);
            udp_over_tcp_.erase(carried);
        }
    }
    if (ended->refresh) refreshing_.end(ended->question.name, ended->question.type);
    note_forward_ended(*ended);
    forwarder_.close(std::move(ended->sock));
    // Its probe, if no client joined it, asks for no one now.
    if (ended->probe_sock >= 0) {
        pending_request* const probe = pending_.find_by_socket(ended->probe_sock);
        if (probe == ended->probe_sent && probe->probe && probe->waiting() == 0) finish(probe);
    }
}

void dns_server::send_waiter_error(dns_batch& batch, const pending_request* entry, const pending_client& client) {
    // The query held may be another waiting client's: the reply carries this one's ID.
    send_error_reply(batch, with_id(entry->query_bytes(), client.id), entry->question, udp_target(client));
}

void dns_server::give_up(dns_batch& batch, pending_request* entry) {
    entry->each_waiter([&](const pending_waiter& w) { send_waiter_error(batch, entry, w.client); });
    if (entry->refresh && debug_log_active())
        debug_log("Refresh of %s ended without an answer\n", escaped_name(entry->question.name).c_str());
    finish(entry);
}

void dns_server::drop_waiter(dns_batch& batch, pending_waiter* waiter) {
    pending_request* const entry = waiter->request;
    send_waiter_error(batch, entry, waiter->client);
    pending_.leave(waiter);
    if (entry->waiting() == 0) finish(entry);
}

void dns_server::on_query(dns_batch& batch, const udp_datagram& d) {
    if (d.bytes.size() < static_cast<std::size_t>(DNS_HEADER_SIZE)) {
        log_source("dns_read_packet: packet from '%s' to short to be dns packet", d);
        ++counters_.dropped_malformed;
        return;
    }
    dns_question q;
    const int decoded = dns_decode_question(d.bytes, &q);
    if (decoded == -2) {
        log_source("dns_read_packet: name with a NUL or a dot inside a label from '%s'\n", d);
        ++counters_.dropped_malformed;
        return;
    }
    if (decoded < 0) {
        log_source("dns_read_packet: malformed packet from '%s'\n", d);
        ++counters_.dropped_malformed;
        return;
    }
    if (!is_local_client(d)) {
        log_source("Dropping query from %s: not a local network\n", d);
        ++counters_.dropped_not_local;
        return;
    }
    // Answers come on the forwarding sockets only. One here is forged or misdirected, and
    // answering it could start an endless exchange with another server.
    if ((q.header.flags & DNS_FLAG_QR) != 0) {
        log_source("Dropping answer sent to port 53 from %s\n", d);
        ++counters_.dropped_port53_answer;
        return;
    }
    // This server's own forwarded query, come back to it (an upstream that forwards here).
    if (is_own_forward(d, q.header.id)) {
        log_source("Dropping query from %s: one this server forwarded, a loop\n", d);
        ++counters_.dropped_loop;
        return;
    }
    dns_count_query(counters_, q);
    ++counters_.queries_udp;
    if (const dns_resolution screened = dns_screen(d.bytes, q); screened.kind != resolution_kind::forward) {
        apply(batch, screened, d.bytes, q, udp_target(client_of(d, q)));
        return;
    }
    // Before the cache lookup, so that repeats cost nothing during a flood.
    if (pending_.find_by_client(client_of(d, q)) != nullptr) {
        debug_log("Found query in list\n");
        debug_log("Duplicate query\n");
        ++counters_.duplicates;
        return;
    }
    new_query(batch, d.bytes, q, udp_target(client_of(d, q)));
}

void dns_server::note_eviction() {
    if (eviction_log_.allow(system_log_now()))
        system_log(LOG_WARNING, "the pending list is full (%zu requests): the oldest are refused to make room",
                   pending_bound_);
    ++counters_.refused_eviction;
}

bool dns_server::make_room(dns_batch& batch) {
    if (forwards_in_flight() < pending_bound_) return true;
    if (pending_request* const oldest = pending_.oldest()) {
        // Its answer is likely on its way: the new query waits for nothing instead.
        if (!evict_age().old_enough(*oldest)) return false;
        debug_log("Pending list full, dropping the oldest request (id: %d)\n", oldest->client.id);
        note_eviction();
        give_up(batch, oldest);
    } else if (tcp_forward* const fwd = tcp_forwarder_.oldest()) {
        debug_log("Pending list full, dropping the oldest TCP request (id: %d)\n", fwd->question.header.id);
        tcp_give_up(batch, *fwd);
    }
    return true;
}

bool dns_server::make_room(dns_batch& batch, std::uint32_t addr, bool new_request) {
    // The TCP forwards hold their part of the bound.
    const std::size_t tcp = tcp_forwarder_.size();
    const std::size_t bound = pending_bound_ > tcp ? pending_bound_ - tcp : 1;
    // A client's own place may be shared with others, so that giving it up frees no
    // request: then another goes, a few times at most.
    const pending_age age = evict_age();
    for (int round = 0; round < 4; ++round) {
        const pending_room room = pending_.make_room(addr, bound, new_request, age);
        if (room.refuse) return false;
        if (room.waiter != nullptr) {
            debug_log("Pending list full, dropping the oldest request (id: %d)\n", room.waiter->client.id);
            note_eviction();
            drop_waiter(batch, room.waiter);
        } else if (room.request != nullptr) {
            debug_log("Pending list full, dropping the oldest request (id: %d)\n", room.request->client.id);
            note_eviction();
            give_up(batch, room.request);
        } else {
            break;
        }
    }
    return !new_request || make_room(batch);
}

bool dns_server::came_back(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                           const pending_client& client, std::optional<std::uint16_t>* probe) {
    if (is_loop(query, client)) {
        // What was forwarded to the upstream came back from it: the upstream forwards to
        // this server (or is this server). Waiting would only make both wait; the error
        // reply ends the exchange, and the upstream relays it to the request here.
        debug_log_address("Forwarding loop: %s asks what was forwarded to it, refusing\n", client.addr);
        send_error_reply(batch, query, q, udp_target(client));
        return true;
    }
    pending_waiter* const repeated = probed_waiter(query, client);
    if (repeated == nullptr) return false;
    pending_request* const entry = repeated->request;
    if (entry->probe || entry->probed) {
        // This server probed the question, and the probe came back from a client it holds
        // the question for: the servers forward it round a ring, and each waits for the
        // next. The error reply to the waiter the probe repeats ends that wait, and every
        // server of the ring relays it on to the request before it, back to here.
        debug_log_address("Forwarding loop: %s sends back a query it was asked, round a ring of servers, refusing\n",
                          client.addr);
        send_error_reply(batch, query, q, udp_target(client));
        drop_waiter(batch, repeated);
        return true;
    }
    // A probe of a query held here for its sender: sent on as this server's own probe.
    entry->probed = true;
    *probe = pending_probe_id(entry->forwarded_id);
    return false;
}

pending_waiter* dns_server::probed_waiter(std::span<const std::uint8_t> query, const pending_client& client) {
    const std::uint16_t repeated_id = pending_probe_id(client.id);
    for (pending_request* e = pending_.find_by_question(pending_transport::udp, query); e != nullptr;
         e = pending_.next_by_question(e)) {
        pending_waiter* found = nullptr;
        e->each_waiter([&](pending_waiter& w) {
            if (found == nullptr && w.client.id == repeated_id && w.client.addr.same_address(client.addr)) found = &w;
        });
        if (found != nullptr) return found;
    }
    return nullptr;
}

void dns_server::send_due_probes(dns_batch& batch) {
    const std::int64_t now_ms = clock_->monotonic_ms();
    while (!probes_due_.empty() && std::get<0>(*probes_due_.begin()) <= now_ms) {
        const auto [due, sock, candidate] = *probes_due_.begin();
        probes_due_.erase(probes_due_.begin());
        // Only a request the table still holds, with that socket and time.
        pending_request* const entry = pending_.find_by_socket(sock);
        if (entry != candidate || entry->probe_due_ms != due) continue;
        entry->probe_due_ms = 0;
        if (!entry->probe && !entry->probed) send_probe(batch, entry);
    }
}

void dns_server::send_probe(dns_batch& batch, pending_request* base) {
    base->probed = true;
    // Only a query forwarded over UDP as a whole: the mark means something to a server like
    // this one that holds it for this server.
    if (!base->joinable || base->sock.get() < 0 || base->over_tcp != 0) return;
    std::uint8_t copy[DNS_PACKET_SIZE];
    const std::size_t len = base->query_len;
    std::memcpy(copy, base->query, len);
    const dns_question q = base->question;
    const std::uint16_t id = pending_probe_id(base->forwarded_id);
    debug_log("Probing for a ring of servers (id: %d)\n", q.header.id);
    const int base_sock = base->sock.get();
    const pending_request* const newest = pending_.newest();
    // No client waits for it, as for a refresh.
    forward(batch, {copy, len}, q, {{}, q.header.id, {}}, true, id);
    // Making room may have ended base; the probe, if it went, is the newest request.
    pending_request* const sent = pending_.newest();
    if (pending_.find_by_socket(base_sock) != base || sent == newest || sent == nullptr || !sent->probe) return;
    base->probe_sent = sent;
    base->probe_sock = sent->sock.get();
}

bool dns_server::is_loop(std::span<const std::uint8_t> query, const pending_client& client) const {
    const auto from = [&](const net_address& upstream) { return client.addr.same_address(upstream); };
    for (pending_request* e = pending_.find_by_question(pending_transport::udp, query); e != nullptr;
         e = pending_.next_by_question(e))
        if (from(e->upstream)) return true;
    if (query.size() < 2) return false;
    // The TCP forwards: a query asked over TCP, or moved there by a near miss, loops as well.
    return tcp_forwarder_.find_if([&](const tcp_forward& f) {
        return f.query().size() == query.size() &&
               std::memcmp(f.query().data() + 2, query.data() + 2, query.size() - 2) == 0 && from(f.upstream);
    }) != nullptr;
}

pending_request* dns_server::join_target(std::span<const std::uint8_t> query, std::uint32_t addr,
                                         pending_waiter** handover) {
    *handover = nullptr;
    pending_request* e = pending_.find_by_question(pending_transport::udp, query);
    if (e == nullptr) return nullptr;
    for (; e != nullptr; e = pending_.next_by_question(e))
        if (e->waiting() < PENDING_WAITERS_MAX) return e;
    // Every one is full: addr's oldest place in one of them, if it holds one.
    for (pending_waiter* w = pending_.oldest_of(addr); w != nullptr; w = w->addr_newer) {
        if (pending_asks_same(*w->request, pending_transport::udp, query)) {
            *handover = w;
            break;
        }
    }
    return nullptr;
}

bool dns_server::join(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                      const pending_client& client) {
    pending_waiter* handover = nullptr;
    const std::uint32_t source = pending_source_key(client);
    pending_request* target = join_target(query, source, &handover);
    if (target == nullptr && handover != nullptr) {
        // One address asking the same question again and again makes no new forward
        // (each would be another port and ID to guess): its oldest place in the request
        // goes to the new query.
        target = handover->request;
        const pending_client dropped = handover->client;
        debug_log("Pending list full, dropping the oldest request (id: %d)\n", dropped.id);
        pending_.leave(handover);
        send_waiter_error(batch, target, dropped);
    } else {
        if (!make_room(batch, source, target == nullptr)) {
            refuse_full(batch, query, q, udp_target(client));
            return true;
        }
        if (target == nullptr) return false;
        // What made room may have ended the request: looked up again.
        target = join_target(query, source, &handover);
        if (target == nullptr) {
            if (!make_room(batch, source, true)) {
                refuse_full(batch, query, q, udp_target(client));
                return true;
            }
            return false;
        }
    }
    // A client of another address than those waiting may be a server that forwards what
    // this one forwarded, round a ring: its query would wait for itself. A probe finds out,
    // if the answer has not come within DNS_PROBE_DELAY_MS.
    bool other_address = true;
    target->each_waiter([&](const pending_waiter& w) {
        if (w.client.addr.same_address(client.addr)) other_address = false;
    });
    if (!pending_.join(target, client)) {
        if (target->waiting() == 0) finish(target);
        send_error_reply(batch, query, q, udp_target(client));
        return true;
    }
    debug_log("Joined pending request (id: %d)\n", client.id);
    if (other_address && !target->probe && !target->probed && target->probe_due_ms == 0 && target->sock.get() >= 0) {
        target->probe_due_ms = clock_->monotonic_ms() + DNS_PROBE_DELAY_MS;
        probes_due_.insert({target->probe_due_ms, target->sock.get(), target});
    }
    return true;
}

unique_fd dns_server::open_forwarding_socket(dns_batch& batch, const net_address& upstream,
                                             const pending_request* keep) {
    int error = 0;
    unique_fd sock = forwarder_.open(upstream, &error);
    if (sock.get() >= 0 || (error != EMFILE && error != ENFILE)) return sock;
    pending_request* victim = pending_.oldest();
    if (victim == keep && victim != nullptr) victim = victim->newer;
    if (victim == nullptr) return sock;
    const int victim_id = victim->client.id;
    give_up(batch, victim);
    // Its socket is kept for reuse: closed instead, so that the log line below finds a
    // descriptor for its file (the log opens it for every line).
    forwarder_.drop_idle();
    debug_log("Pending list full, dropping the oldest request (id: %d)\n", victim_id);
    return forwarder_.open(upstream);
}

void dns_server::on_udp_over_tcp_answer(dns_batch& batch, pending_request* entry, std::span<const std::uint8_t> answer,
                                        const dns_question& decoded, const char* reason) {
    if (reason == nullptr) {
        relay_answer(batch, entry, answer, decoded, nullptr, true);
        return;
    }
    if (answer.empty())
        ++counters_.refused_timeout;
    else if (reason == std::string_view{"malformed"})
        ++counters_.dropped_malformed;
    else
        ++counters_.dropped_wrong_answer;
    give_up(batch, entry);
}

bool dns_server::misses_over_tcp() const { return clock_->monotonic_ms() < misses_over_tcp_until_ms_; }

bool dns_server::move_to_tcp(pending_request* entry) {
    const std::uint16_t id = dns_random_id();
    net_address to = entry->upstream;
    to.set_port(DNS_PORT);
    tcp_forward* const fwd = tcp_forwarder_.open(to, entry->query_bytes(), entry->question, 0, id, tcp_now_ms());
    if (fwd == nullptr) return false;
    // Over TCP the connection keeps the time: the attempt's time-out on UDP ends here.
    if (entry->attempt.deadline_ms != 0) deadlines_.erase({entry->attempt.deadline_ms, entry->sock.get(), entry});
    entry->attempt.deadline_ms = 0;
    unique_fd none;
    note_forward_ended(*entry);
    forwarder_.close(pending_.replace_socket(entry, none, id));
    entry->over_tcp = fwd->id;
    udp_over_tcp_[fwd->id] = {fwd, entry};
    if (debug_log_active())
        debug_log("Forwarded over TCP with id: %u from port: %d\n", static_cast<unsigned>(id), fwd->local_port);
    return true;
}

void dns_server::ask_again(dns_batch& batch, pending_request* entry) {
    // Whoever sent it knows the port and can spray IDs at it; over TCP no off-path sender
    // can answer. Asking again over UDP would give it another try on a port it may guess.
    const std::int64_t now = clock_->monotonic_ms();
    near_misses_[near_miss_next_] = now != 0 ? now : 1;
    near_miss_next_ = (near_miss_next_ + 1) % DNS_NEAR_MISSES_FOR_TCP;
    // The oldest of the last DNS_NEAR_MISSES_FOR_TCP near misses, this one included.
    const std::int64_t oldest = near_misses_[near_miss_next_];
    if (oldest != 0 && now - oldest < DNS_NEAR_MISS_WINDOW_MS) {
        if (!misses_over_tcp())
            system_log(LOG_WARNING, "forged answers from upstream %s's address: misses go over TCP for %lld s",
                       config.name_server, static_cast<long long>(DNS_MISSES_OVER_TCP_MS / 1000));
        misses_over_tcp_until_ms_ = now + DNS_MISSES_OVER_TCP_MS;
    }
    if (entry->over_tcp != 0) return;
    ++entry->forged;
    debug_log("Answer forged on port %u, asking again over TCP\n", static_cast<unsigned>(entry->local_port));
    // Only a query held whole can be sent again.
    if (!entry->joinable || !move_to_tcp(entry)) give_up(batch, entry);
}

bool dns_server::ask_server(dns_batch& batch, pending_request* entry, const upstream_choice& choice) {
    const upstream_server& server = router_.servers(entry->attempt.list)[static_cast<std::size_t>(choice.index)];
    unique_fd sock = open_forwarding_socket(batch, dns_upstream_of(server).address, entry);
    if (sock.get() < 0) return false;
    const std::uint16_t id = dns_random_id();
    const std::int64_t previous_deadline = entry->attempt.deadline_ms;
    const int previous_sock = entry->sock.get();
    note_forward_ended(*entry);
    forwarder_.close(pending_.replace_socket(entry, sock, id));
    entry->upstream = server.address;
    entry->forged = 0;
    entry->started_ms = clock_->monotonic_ms();  // asked afresh, of another server
    router_.asked(entry->attempt, choice, clock_->monotonic_ms());
    schedule(entry, previous_deadline, previous_sock);
    note_forwarded();
    forwarder_.send(entry->sock, with_id(entry->query_bytes(), id));
    if (debug_log_active())
        debug_log("Asking %s instead, with id: %u from port: %u\n", server.text.c_str(), static_cast<unsigned>(id),
                  static_cast<unsigned>(forwarder::local_port(entry->sock)));
    return true;
}

bool dns_server::move_on(dns_batch& batch, pending_request* entry) {
    const upstream_choice next = router_.choose(entry->attempt, clock_->monotonic_ms());
    if (next.index < 0) return false;
    if (router_.needs_link(entry->attempt.list, next.index) && !link_up(batch)) return false;
    // A TLS item is asked over its connection only, never from a forwarding socket.
    if (router_.servers(entry->attempt.list)[static_cast<std::size_t>(next.index)].transport !=
        upstream_transport::udp)
        return ask_tls_server(batch, entry, next);
    // Coming from a TLS item: no longer the TLS client's.
    if (tls_pending_.erase(entry) != 0) dot_.cancel(reinterpret_cast<std::uintptr_t>(entry));
    return ask_server(batch, entry, next);
}

void dns_server::schedule(pending_request* entry, std::int64_t previous_deadline, int previous_sock) {
    if (previous_deadline != 0) deadlines_.erase({previous_deadline, previous_sock, entry});
    if (entry->attempt.deadline_ms != 0) deadlines_.insert({entry->attempt.deadline_ms, entry->sock.get(), entry});
}

void dns_server::expire_attempts(dns_batch& batch) {
    const std::int64_t now_ms = clock_->monotonic_ms();
    while (!deadlines_.empty() && std::get<0>(*deadlines_.begin()) <= now_ms) {
        const auto [deadline, sock, candidate] = *deadlines_.begin();
        deadlines_.erase(deadlines_.begin());
        // The request may have ended meanwhile: only one the table still holds, with that
        // socket and time-out, is the one this item was made for.
        pending_request* const entry = pending_.find_by_socket(sock);
        if (entry != candidate || entry->attempt.deadline_ms != deadline) continue;
        upstream_attempt& a = entry->attempt;
        a.deadline_ms = 0;
        debug_log("No answer from the upstream server within %lld ms\n", static_cast<long long>(deadline - a.sent_ms));
        router_.failed(a, upstream_failure::timeout, now_ms);
        // None left to ask: the last one may still answer, within the request's bound.
        move_on(batch, entry);
    }
    send_due_probes(batch);
}

int dns_server::until_attempt_deadline(int limit) const {
    if (deadlines_.empty() && probes_due_.empty()) return limit;
    std::int64_t next = INT64_MAX;
    if (!deadlines_.empty()) next = std::get<0>(*deadlines_.begin());
    if (!probes_due_.empty()) next = std::min(next, std::get<0>(*probes_due_.begin()));
    const std::int64_t left = next - clock_->monotonic_ms();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, limit));
}

pending_request* dns_server::add_forward(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                                        const pending_client& client, bool refresh, unique_fd& sock, std::uint16_t id,
                                        const dns_upstream& upstream, const upstream_attempt& attempt,
                                        const upstream_choice& choice, std::int64_t now_ms, bool probe) {
    debug_log("Adding to list-> id: %d\n", q.header.id);
    pending_request* const entry = pending_.add(client, q, query, sock, id, upstream.address);
    if (entry == nullptr) {
        if (sock.get() >= 0) forwarder_.close(std::move(sock));
        if (!refresh) {
            ++counters_.refused_socket;
            send_error_reply(batch, query, q, udp_target(client));
        }
        return nullptr;
    }
    entry->started_ms = clock_->monotonic_ms();
    entry->refresh = refresh && !probe;
    entry->attempt = attempt;
    router_.asked(entry->attempt, choice, now_ms);
    if (refresh) {
        // No client waits for it (a client asking the same may join it).
        pending_.leave(&entry->waiters[0]);
        if (!probe) refreshing_.begin(q.name, q.type);
    }
    return entry;
}

void dns_server::forward(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                         const pending_client& client, bool refresh, std::optional<std::uint16_t> probe) {
    if (refresh && forwards_in_flight() >= pending_bound_) return;
    if (refresh) {
        make_room(batch);
    } else if (came_back(batch, query, q, client, &probe) || (!probe && join(batch, query, q, client))) {
        return;
    } else if (probe && !make_room(batch, pending_source_key(client), true)) {
        // A probe is not joined: it has a request of its own, and its place.
        refuse_full(batch, query, q, udp_target(client));
        return;
    }
    // The server: the first of the question's list that is not marked down.
    const std::int64_t now_ms = clock_->monotonic_ms();
    upstream_attempt attempt;
    attempt.list = router_.list_for(q.name);
    attempt.generation = router_.generation(attempt.list);
    const upstream_choice choice = router_.choose(attempt, now_ms);
    if (choice.index < 0) {
        debug_log("Not forwarding: no upstream server\n");
        if (!refresh) {
            ++counters_.refused_upstream;
            send_error_reply(batch, query, q, udp_target(client));
        }
        return;
    }
    const upstream_server& server = router_.servers(attempt.list)[static_cast<std::size_t>(choice.index)];
    const dns_upstream upstream = dns_upstream_of(server);
    // A probe without a client means something only over UDP (its ID goes as it is).
    if (refresh && probe && (upstream.tls || misses_over_tcp())) return;
    if (upstream.tls) {
        // No socket of its own: the TLS connection to the upstream carries it.
        unique_fd none;
        pending_request* const entry =
            add_forward(batch, query, q, client, refresh, none, dns_random_id(), upstream, attempt, choice, now_ms, probe.has_value());
        if (entry == nullptr) return;
        // Over TLS the TLS client keeps the time: a failure there ends the request.
        entry->attempt.deadline_ms = 0;
        forward_tls(batch, query, entry, upstream.peer);
        return;
    }
    // While forged answers keep coming, over TCP from the start (a query held whole only).
    if (misses_over_tcp() && query.size() <= static_cast<std::size_t>(DNS_PACKET_SIZE)) {
        unique_fd none;
        pending_request* const entry = add_forward(batch, query, q, client, refresh, none, 0, upstream, attempt, choice, now_ms, probe.has_value());
        if (entry == nullptr) return;
        entry->attempt.deadline_ms = 0;
        if (!move_to_tcp(entry)) {
            ++counters_.refused_socket;
            give_up(batch, entry);
            return;
        }
        note_forwarded();
        return;
    }
    unique_fd sock = open_forwarding_socket(batch, upstream.address, nullptr);
    if (sock.get() < 0) {
        if (socket_log_.allow(system_log_now()))
            system_log(LOG_WARNING, "cannot open a forwarding socket (%s): misses are refused", std::strerror(errno));
        if (!refresh) {
            ++counters_.refused_socket;
            send_error_reply(batch, query, q, udp_target(client));
        }
        return;
    }
    const std::uint16_t id = probe ? *probe : dns_random_id();
    // On the table before it is sent, so that the answer always finds it.
    pending_request* const entry = add_forward(batch, query, q, client, refresh, sock, id, upstream, attempt, choice, now_ms, probe.has_value());
    if (entry == nullptr) return;
    entry->probe = probe.has_value();
    schedule(entry, 0, -1);
    note_forwarded();
    // The client's datagram whole, byte for byte, but for the ID. A failed send is logged
    // and the request waits all the same: it ends by time-out.
    forwarder_.send(entry->sock, with_id(query, id));
    if (debug_log_active())
        debug_log("Forwarded with id: %u from port: %u\n", static_cast<unsigned>(id),
                  static_cast<unsigned>(forwarder::local_port(entry->sock)));
}

void dns_server::on_answer(dns_batch& batch, pending_request* entry, const udp_datagram& d) {
    // On a forwarding socket anything that cannot be read is just not the answer.
    dns_question answer;
    if (d.bytes.size() < static_cast<std::size_t>(DNS_HEADER_SIZE) || dns_decode_question(d.bytes, &answer) < 0) {
        log_dropped_answer(d, "malformed");
        ++counters_.dropped_malformed;
        return;
    }
    const char* wrong = nullptr;
    bool near_miss = false;  // from the upstream's own address and port: the port is known
    if (!from_upstream(d, *entry) || d.src.port() != DNS_PORT) {
        wrong = "wrong source";
    } else if ((answer.header.flags & DNS_FLAG_QR) == 0) {
        wrong = "not an answer";
    } else if (answer.header.id != entry->forwarded_id) {
        wrong = "wrong ID";
        // Unless it answers a query that left from this port and ended not long ago: the
        // kernel gave the port to this one since (a forger would have had to guess that
        // query's ID as well).
        near_miss = !late_answer(entry->local_port, answer.header.id);
    } else if (!dns_question_matches(entry->query_bytes(), d.bytes)) {
        wrong = "question differs";
        near_miss = true;
    }
    if (wrong != nullptr) {
        log_dropped_answer(d, wrong);
        ++counters_.dropped_wrong_answer;
        if (near_miss) ask_again(batch, entry);
        return;
    }
    // SERVFAIL and REFUSED say the server cannot help now: the next one is asked, and
    // only the last one's such answer reaches the clients.
    const unsigned rcode = answer.header.flags & DNS_RCODE_MASK;
    const std::int64_t now_ms = clock_->monotonic_ms();
    if (rcode == DNS_RCODE_SERVFAIL || rcode == DNS_RCODE_REFUSED) {
        router_.failed(entry->attempt, rcode == DNS_RCODE_SERVFAIL ? upstream_failure::servfail
                                                                   : upstream_failure::refused,
                       now_ms);
        if (move_on(batch, entry)) return;
    } else {
        router_.answered(entry->attempt, now_ms);
    }
    relay_answer(batch, entry, d.bytes, answer, &d);
}

void dns_server::relay_answer(dns_batch& batch, pending_request* entry, std::span<const std::uint8_t> bytes,
                              const dns_question& answer, const udp_datagram* from, bool over_tcp) {
    ++counters_.relayed;
    // The round trip of a query asked once (one asked again restarted its clock elsewhere),
    // smoothed over about eight answers.
    if (entry->forged == 0) note_round_trip(clock_->monotonic_ms() - entry->started_ms);
    // "answers again" is said per server by the router.
    upstream_silent_ = false;
    debug_log("Found query in list\n");
    // An answer that leads through a blocked name is a blocked name's answer, and not cached.
    if (local_cname_blocked(bytes, local_)) {
        if (debug_log_active()) debug_log("Blocked: a CNAME of %s\n", escaped_name(entry->question.name).c_str());
        entry->each_waiter([&](const pending_waiter& w) {
            std::uint8_t blocked[DNS_PACKET_SIZE];
            const std::size_t len = dns_blocked_reply(with_id(entry->query_bytes(), w.client.id), entry->question, blocked);
            reply_udp(batch, w.client, {blocked, len});
            ++counters_.blocked;
        });
        // A refresh of an entry learned before the list named its CNAME: the entry ends, so
        // that the next query is blocked rather than answered from the cache.
        if (entry->refresh) {
            char name[DNS_NAME_SIZE];
            copy_text_cut(name, entry->question.name);
            cache_.replace(config.cache_file, name, nullptr, 0, &batch.cache);
        }
        finish(entry);
        return;
    }
    // An answer larger than the clients take over UDP goes as header and question with TC
    // set; they ask again over TCP. Every waiting client asked the same bytes but for the
    // ID, so the same EDNS size.
    const bool cut = bytes.size() > dns_udp_limit(entry->question.edns);
    std::uint8_t header_reply[DNS_PACKET_SIZE];
    std::span<const std::uint8_t> relayed = bytes;
    if (cut) {
        const std::size_t len = dns_build_header_reply(bytes, entry->question.edns,
                                                       answer.header.flags & DNS_RCODE_MASK, DNS_FLAG_TC, header_reply);
        relayed = {header_reply, len};
        debug_log("Answer of %zu bytes truncated for the client\n", bytes.size());
    }
    entry->each_waiter([&](const pending_waiter& w) {
        reply_udp(batch, w.client, with_id(relayed, w.client.id));
    });
    if (entry->waiting() > 0) {
        if (from != nullptr)
            log_source("Replying with answer from %s\n", *from);
        else if (over_tcp)
            debug_log_address("Replying with answer over TCP from %s\n", entry->upstream);
        else
            debug_log_address("Replying with answer over TLS from %s\n", entry->upstream);
    }

    // A truncated answer, the upstream's or the client's copy, is never cached.
    if (!cut) dns_admit(cache_, batch.cache, entry->question, answer, bytes, entry->refresh);
    finish(entry);
}

