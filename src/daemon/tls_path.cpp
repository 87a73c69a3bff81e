// The TLS path: the misses asked of a TLS upstream (name_server with a name or a pin),
// UDP and TCP clients' alike, over the one connection the TLS client (tls/dot_client.h)
// keeps to it, and what comes back. A request asked so is on the pending table like any
// other, without a socket of its own; the client hands its answer back by the request's
// address as cookie (a TCP client's query by an odd number), and every end of a request
// cancels its query there first (finish), so no cookie outlives its request.
#include "daemon/server.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "base/debug_log.h"
#include "conf/config.h"

namespace {

constexpr unsigned DNS_RCODE_REFUSED = 5;

}  // namespace

void dns_server::restart_tls(dns_batch* batch) {
    if (batch != nullptr) {
        dot_.clear([&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
            on_tls_answer(*batch, c, a, w);
        });
    }
    // Made again at the first query asked over TLS: reading the CA certificates (the
    // system's store is over a hundred) takes longer than the rest of the start-up, and
    // most configurations ask no TLS upstream at all.
    tls_started_ = false;
    tls_ready_ = false;
}

bool dns_server::tls_usable() {
    if (!tls_started_) {
        // Its connections' sockets are watched by the one wait (attached when it was made).
        tls_ready_ = dot_.start(config.tls_ca_file, [this] { return link_counts_up(); });
        tls_started_ = true;
    }
    return tls_ready_;
}

void dns_server::forward_tls(dns_batch& batch, std::span<const std::uint8_t> query, pending_request* entry,
                             const dot_peer& peer) {
    const char* why = "no TLS context: the CA certificates did not load";
    // On the list before it is asked, so that its end always finds it.
    tls_pending_.insert(entry);
    if (tls_usable() &&
        dot_.ask(peer, with_id(query, entry->forwarded_id), reinterpret_cast<std::uintptr_t>(entry),
                 clock_->monotonic_ms(), &why)) {
        note_forwarded();
        if (debug_log_active())
            debug_log("Forwarded over TLS with id: %u to %s\n", static_cast<unsigned>(entry->forwarded_id),
                      dot_peer_text(peer).c_str());
        return;
    }
    if (debug_log_active()) debug_log("Not forwarding over TLS to %s: %s\n", dot_peer_text(peer).c_str(), why);
    ++counters_.refused_upstream;
    give_up(batch, entry);
}

void dns_server::forward_tcp_tls(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                                 std::uint64_t session, const dot_peer& peer) {
    const dns_reply_target to{{{}, q.header.id, {}}, session};
    if (tls_tcp_.size() >= PENDING_MAX) {
        ++counters_.refused_socket;
        send_error_reply(batch, query, q, to);
        return;
    }
    const std::uint64_t cookie = tls_tcp_next_++ << 1 | 1;  // odd: never a request's address
    tcp_forward& fwd = tls_tcp_[cookie];
    fwd.session = session;
    fwd.question = q;
    fwd.forwarded_id = dns_random_id();
    // Its one copy of the query, as over TCP (the TLS client writes its own).
    if (query.size() >= 2 && dns_stream_frame(query, fwd.outgoing)) {
        fwd.outgoing[2] = static_cast<std::uint8_t>(fwd.forwarded_id >> 8);
        fwd.outgoing[3] = static_cast<std::uint8_t>(fwd.forwarded_id);
    }
    fwd.upstream = peer.address;
    const char* why = "no TLS context: the CA certificates did not load";
    if (tls_usable() && dot_.ask(peer, with_id(query, fwd.forwarded_id), cookie, clock_->monotonic_ms(), &why)) {
        note_forwarded();
        tcp_.query_started(session);
        if (debug_log_active())
            debug_log("Forwarded over TLS with id: %u to %s\n", static_cast<unsigned>(fwd.forwarded_id),
                      dot_peer_text(peer).c_str());
        return;
    }
    if (debug_log_active()) debug_log("Not forwarding over TLS to %s: %s\n", dot_peer_text(peer).c_str(), why);
    tls_tcp_.erase(cookie);
    ++counters_.refused_upstream;
    send_error_reply(batch, query, q, to);
}

void dns_server::on_tls_answer(dns_batch& batch, std::uint64_t cookie, std::span<const std::uint8_t> answer,
                               const char* why) {
    if ((cookie & 1) != 0) {
        const auto it = tls_tcp_.find(cookie);
        if (it == tls_tcp_.end()) return;
        tcp_forward fwd = std::move(it->second);
        tls_tcp_.erase(it);
        on_tcp_answer(batch, fwd, answer, why);
        return;
    }
    // Only a request still on the list: every end of one takes it off (finish).
    auto* const entry = reinterpret_cast<pending_request*>(static_cast<std::uintptr_t>(cookie));
    if (tls_pending_.count(entry) == 0) return;
    dns_question decoded;
    if (answer.empty() || dns_decode_question(answer, &decoded) < 0 || (decoded.header.flags & DNS_FLAG_QR) == 0) {
        if (debug_log_active())
            debug_log("No answer over TLS: %s\n", answer.empty() ? why : "malformed or not an answer");
        // The server counts as failed: the next of the list is asked (failover), and only
        // when none is left does the request end with the error reply.
        const bool timed_out = answer.empty() && std::string_view{why}.find("timed out") != std::string_view::npos;
        router_.failed(entry->attempt, timed_out ? upstream_failure::timeout : upstream_failure::unreachable,
                       clock_->monotonic_ms());
        tls_pending_.erase(entry);  // its query there ended
        if (move_on(batch, entry)) return;
        if (answer.empty())
            ++counters_.refused_timeout;
        else
            ++counters_.dropped_malformed;
        give_up(batch, entry);
        return;
    }
    // The TLS client matched it to the query by ID and question already. SERVFAIL and
    // REFUSED move on to the next server, as over UDP.
    const unsigned rcode = decoded.header.flags & DNS_RCODE_MASK;
    const std::int64_t now_ms = clock_->monotonic_ms();
    if (rcode == DNS_RCODE_SERVFAIL || rcode == DNS_RCODE_REFUSED) {
        router_.failed(entry->attempt, rcode == DNS_RCODE_SERVFAIL ? upstream_failure::servfail
                                                                   : upstream_failure::refused,
                       now_ms);
        tls_pending_.erase(entry);  // this query of it ended
        if (move_on(batch, entry)) return;
        tls_pending_.insert(entry);
    } else {
        router_.answered(entry->attempt, now_ms);
    }
    relay_answer(batch, entry, answer, decoded, nullptr);
}

bool dns_server::ask_tls_server(dns_batch& batch, pending_request* entry, const upstream_choice& choice) {
    (void)batch;
    const upstream_server& server = router_.servers(entry->attempt.list)[static_cast<std::size_t>(choice.index)];
    const dns_upstream upstream = dns_upstream_of(server);
    if (!tls_usable()) return false;
    // Off its forwarding socket and its UDP time-out: the TLS client keeps the time now.
    if (entry->sock.get() >= 0) {
        unique_fd none;
        const std::int64_t previous_deadline = entry->attempt.deadline_ms;
        const int previous_sock = entry->sock.get();
        note_forward_ended(*entry);
        forwarder_.close(pending_.replace_socket(entry, none, dns_random_id()));
        entry->attempt.deadline_ms = 0;
        schedule(entry, previous_deadline, previous_sock);
    } else {
        entry->forwarded_id = dns_random_id();
    }
    entry->upstream = server.address;
    entry->forged = 0;
    entry->started_ms = clock_->monotonic_ms();
    router_.asked(entry->attempt, choice, clock_->monotonic_ms());
    entry->attempt.deadline_ms = 0;
    if (tls_pending_.erase(entry) != 0) dot_.cancel(reinterpret_cast<std::uintptr_t>(entry));
    tls_pending_.insert(entry);
    const char* why = "";
    if (!dot_.ask(upstream.peer, with_id(entry->query_bytes(), entry->forwarded_id),
                  reinterpret_cast<std::uintptr_t>(entry), clock_->monotonic_ms(), &why)) {
        tls_pending_.erase(entry);
        if (debug_log_active()) debug_log("Not asking %s over TLS: %s\n", server.text.c_str(), why);
        router_.failed(entry->attempt, upstream_failure::unreachable, clock_->monotonic_ms());
        return false;
    }
    note_forwarded();
    if (debug_log_active())
        debug_log("Asking %s instead over TLS, with id: %u\n", server.text.c_str(),
                  static_cast<unsigned>(entry->forwarded_id));
    return true;
}

void dns_server::tls_sweep(dns_batch& batch) {
    if (!dot_.active()) return;
    const auto handler = [&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
        on_tls_answer(batch, c, a, w);
    };
    // A connection kept open over a link that went down would be dead when it comes back.
    if (!link_counts_up()) {
        dot_.link_down(handler);
        return;
    }
    dot_.sweep(clock_->monotonic_ms(), handler);
}
