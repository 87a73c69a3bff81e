#include "daemon/server.h"

#include <cstring>
#include <string_view>

#include "base/debug_log.h"

void dns_server::on_tcp_query(dns_batch& batch, tcp_session& session, std::span<const std::uint8_t> query) {
    dns_question q;
    const int decoded = dns_decode_question(query, &q);
    if (decoded == -2) {
        debug_log_address("dns_read_packet: name with a NUL or a dot inside a label from '%s'\n", session.peer);
        ++counters_.dropped_malformed;
        return;
    }
    if (decoded < 0) {
        debug_log_address("dns_read_packet: malformed packet from '%s'\n", session.peer);
        ++counters_.dropped_malformed;
        return;
    }
    if ((q.header.flags & DNS_FLAG_QR) != 0) {
        debug_log_address("Dropping answer sent to port 53 from %s\n", session.peer);
        ++counters_.dropped_port53_answer;
        return;
    }
    dns_count_query(counters_, q);
    ++counters_.queries_tcp;
    const dns_reply_target to{{session.peer, q.header.id, {}}, session.id};
    if (const dns_resolution screened = dns_screen(query, q); screened.kind != resolution_kind::forward) {
        apply(batch, screened, query, q, to);
        return;
    }
    new_query(batch, query, q, to);
}

void dns_server::forward_tcp(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                             std::uint64_t session) {
    const dns_reply_target to{{{}, q.header.id, {}}, session};
    // What a forward of this server sent to the client's address, come back from it.
    if (const tcp_session* const s = tcp_.find(session);
        s != nullptr && is_loop(query, {s->peer, q.header.id, {}})) {
        debug_log_address("Forwarding loop: %s asks what was forwarded to it, refusing\n", s->peer);
        send_error_reply(batch, query, q, to);
        return;
    }
    // Over TCP every query has a forward of its own. One that repeats a forward of this
    // server's for the same question goes as a probe of it (pending_probe_id): a server
    // like this one that carries the first for this one sends its own probe on, and a
    // probe that comes back round a ring of servers ends it.
    std::optional<std::uint16_t> probe;
    if (const tcp_session* const s = tcp_.find(session); s != nullptr) {
        const net_address peer = s->peer;
        if (tcp_forward* const repeated = tcp_probed_forward(query, peer, q.header.id)) {
            if (repeated->probe || repeated->probed) {
                debug_log_address(
                    "Forwarding loop: %s sends back a query it was asked, round a ring of servers, refusing\n", peer);
                send_error_reply(batch, query, q, to);
                // Its forward waits for this one: the error reply to it ends the ring's forwards.
                tcp_give_up(batch, *repeated);
                return;
            }
            repeated->probed = true;
            probe = pending_probe_id(repeated->forwarded_id);
        } else if (tcp_forward* const first = tcp_first_asker(query, peer)) {
            first->probed = true;
            probe = pending_probe_id(first->forwarded_id);
        }
    }
    if (!make_room(batch)) {
        refuse_full(batch, query, q, to);
        return;
    }
    const std::uint16_t id = probe ? *probe : dns_random_id();
    debug_log("Adding to list-> id: %d\n", q.header.id);
    dns_upstream upstream;
    if (!upstream_for(q, &upstream)) {
        ++counters_.refused_upstream;
        send_error_reply(batch, query, q, to);
        return;
    }
    if (upstream.tls) {
        forward_tcp_tls(batch, query, q, session, upstream.peer);
        return;
    }
    tcp_forward* const fwd = tcp_forwarder_.open(upstream.address, query, q, session, id, tcp_now_ms());
    if (fwd == nullptr) {
        ++counters_.refused_socket;
        send_error_reply(batch, query, q, to);
        return;
    }
    fwd->probe = probe.has_value();
    note_forwarded();
    tcp_.query_started(session);
    if (debug_log_active())
        debug_log("Forwarded over TCP with id: %u from port: %d\n", static_cast<unsigned>(id), fwd->local_port);
}

namespace {

// True when f carries query (the same bytes but for the ID).
bool carries(const tcp_forward& f, std::span<const std::uint8_t> query) {
    return query.size() >= 2 && f.query().size() == query.size() &&
           std::memcmp(f.query().data() + 2, query.data() + 2, query.size() - 2) == 0;
}

}  // namespace

tcp_forward* dns_server::tcp_probed_forward(std::span<const std::uint8_t> query, const net_address& peer,
                                            std::uint16_t id) {
    const std::uint16_t repeated_id = pending_probe_id(id);
    return tcp_forwarder_.find_if([&](const tcp_forward& f) {
        if (f.session == 0 || f.question.header.id != repeated_id || !carries(f, query)) return false;
        const tcp_session* const s = tcp_.find(f.session);
        return s != nullptr && s->peer.same_address(peer);
    });
}

tcp_forward* dns_server::tcp_first_asker(std::span<const std::uint8_t> query, const net_address& peer) {
    return tcp_forwarder_.find_if([&](const tcp_forward& f) {
        if (f.session == 0 || f.probe || f.probed || !carries(f, query)) return false;
        const tcp_session* const s = tcp_.find(f.session);
        return s != nullptr && !s->peer.same_address(peer);
    });
}

void dns_server::tcp_give_up(dns_batch& batch, tcp_forward& fwd) {
    const dns_reply_target to{{{}, fwd.question.header.id, {}}, fwd.session};
    send_error_reply(batch, with_id(fwd.query(), fwd.question.header.id), fwd.question, to);
    tcp_.query_ended(fwd.session);
    tcp_forwarder_.close(&fwd);
}

void dns_server::on_tcp_answer(dns_batch& batch, tcp_forward& fwd, std::span<const std::uint8_t> answer,
                               const char* why) {
    const dns_reply_target to{{{}, fwd.question.header.id, {}}, fwd.session};
    dns_question decoded;
    const char* reason = why;
    if (!answer.empty()) {
        if (dns_decode_question(answer, &decoded) < 0)
            reason = "malformed";
        else if ((decoded.header.flags & DNS_FLAG_QR) == 0)
            reason = "not an answer";
        else if (decoded.header.id != fwd.forwarded_id)
            reason = "wrong ID";
        else if (!dns_question_matches(fwd.query(), answer))
            reason = "question differs";
        else
            reason = nullptr;
    }
    // A UDP request carried over TCP (a near miss): its answer goes to its UDP clients.
    if (fwd.session == 0) {
        const auto carried = udp_over_tcp_.find(fwd.id);
        if (carried == udp_over_tcp_.end()) return;
        pending_request* const entry = carried->second.second;
        udp_over_tcp_.erase(carried);
        entry->over_tcp = 0;  // the forward is closed after this call
        if (reason != nullptr && debug_log_active())
            debug_log("No answer over TCP from %s: %s\n", fwd.upstream.log_text().c_str(), reason);
        on_udp_over_tcp_answer(batch, entry, answer, decoded, reason);
        return;
    }
    if (reason != nullptr) {
        if (debug_log_active())
            debug_log("No answer over TCP from %s: %s\n", fwd.upstream.log_text().c_str(), reason);
        if (answer.empty())
            ++counters_.refused_timeout;  // no answer in time, or the connection failed
        else if (reason == std::string_view{"malformed"})
            ++counters_.dropped_malformed;
        else
            ++counters_.dropped_wrong_answer;
        send_error_reply(batch, with_id(fwd.query(), fwd.question.header.id), fwd.question, to);
        tcp_.query_ended(fwd.session);
        return;
    }
    debug_log("Found query in list\n");
    ++counters_.relayed;
    if (local_cname_blocked(answer, local_)) {
        if (debug_log_active()) debug_log("Blocked: a CNAME of %s\n", escaped_name(fwd.question.name).c_str());
        std::uint8_t blocked[DNS_PACKET_SIZE];
        reply(batch, to,
              {blocked, dns_blocked_reply(with_id(fwd.query(), fwd.question.header.id), fwd.question, blocked)});
        ++counters_.blocked;
        tcp_.query_ended(fwd.session);
        return;
    }
    reply(batch, to, with_id(answer, fwd.question.header.id));
    if (debug_log_active()) debug_log("Replying with answer over TCP from %s\n", fwd.upstream.log_text().c_str());
    tcp_.query_ended(fwd.session);
    dns_admit(cache_, batch.cache, fwd.question, decoded, answer);
}

void dns_server::tcp_sweep(dns_batch& batch) {
    if (!tcp_.busy() && tcp_forwarder_.size() == 0) return;
    const std::int64_t now = tcp_now_ms();
    tcp_forwarder_.sweep(now, [&](tcp_forward& f, std::span<const std::uint8_t> a, const char* why) {
        debug_log("TCP request timed out\n");
        on_tcp_answer(batch, f, a, why);
    });
    tcp_.sweep(now, [&](tcp_session& s, std::span<const std::uint8_t> q) { on_tcp_query(batch, s, q); });
}

