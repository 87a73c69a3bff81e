// The TCP sibling of the forwarder: the one owner of the connections that queries asked
// over TCP are forwarded on. Each forwarded query gets a fresh non-blocking connection to
// the upstream's port 53 (from a port the kernel picks), carries the one query with its
// fresh ID and waits for the one answer, at most TCP_FORWARD_MS. It knows nothing of the
// sessions or the cache: it hands back what arrived, or that nothing will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/net_address.h"
#include "base/resource.h"
#include "base/wait_set.h"
#include "dns/dns_message.h"
#include "dns/dns_stream.h"

// A forwarded TCP query not answered within this gets the error reply.
inline constexpr std::int64_t TCP_FORWARD_MS = 10000;

struct tcp_forward {
    std::uint64_t id;                    // never reused within the process; older is smaller
    unique_fd sock;
    std::uint64_t session;               // the client's TCP session
    dns_question question;               // the client's question (its ID is the one the reply carries)
    std::vector<std::uint8_t> outgoing;  // the one copy of the query: framed, with the forwarded ID
    std::size_t sent = 0;                // bytes of outgoing written
    dns_stream_reader in;
    std::uint16_t forwarded_id;
    net_address upstream;                // where it went
    std::int64_t deadline;
    int local_port = 0;                  // host order, 0 when it cannot be told
    bool probe = false;                  // sent with a marked ID: it asks whether its query goes round a ring
    bool probed = false;                 // a probe of it was sent

    // The query as it went out: the client's bytes with the forwarded ID.
    std::span<const std::uint8_t> query() const noexcept {
        return outgoing.size() < 2 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>{outgoing}.subspan(2);
    }
};

class tcp_forwarder {
public:
    // Called with the first message the upstream sent on fwd's connection, or with an
    // empty span when none will come (failed connection, closed early, time-out: why
    // says which). The forward is closed after the call.
    using answer_handler = std::function<void(tcp_forward& fwd, std::span<const std::uint8_t> answer, const char* why)>;

    tcp_forwarder() = default;
    tcp_forwarder(const tcp_forwarder&) = delete;
    tcp_forwarder& operator=(const tcp_forwarder&) = delete;

    // Watches the connections through waits (which must outlive the forwarder), as
    // wait_kind::tcp_forward with the forward's id, and forgets every forward.
    void attach(wait_set& waits);

    // Connects to to (its address and port; an IPv6 link-local address on its interface)
    // and queues query with forwarded_id in place of its ID. Null after logging the
    // failure ("Could not create TCP forwarding socket", "Could not connect TCP forwarding
    // socket").
    tcp_forward* open(const net_address& to, std::span<const std::uint8_t> query, const dns_question& q,
                      std::uint64_t session, std::uint16_t forwarded_id, std::int64_t now);
    // Handles what the wait reported for forward id (events: EPOLLIN, EPOLLOUT, EPOLLHUP,
    // EPOLLERR): writes the query on, reads the answer in, or ends the forward.
    void on_ready(std::uint64_t id, std::uint32_t events, const answer_handler& handler);
    // Ends the forwards past their deadline through handler.
    void sweep(std::int64_t now, const answer_handler& handler);
    // Ends fwd without calling anyone.
    void close(tcp_forward* fwd);

    std::size_t size() const noexcept { return forwards_.size(); }
    // The first forward (oldest first) for which pred(forward) is true, or null.
    template <class Pred>
    tcp_forward* find_if(Pred&& pred) const {
        for (const auto& [id, f] : forwards_)
            if (pred(*f)) return f.get();
        return nullptr;
    }
    tcp_forward* oldest() const noexcept { return forwards_.empty() ? nullptr : forwards_.begin()->second.get(); }

private:
    void write_out(tcp_forward& f, const answer_handler& handler);
    void read_in(tcp_forward& f, const answer_handler& handler);
    void end(tcp_forward& f, std::span<const std::uint8_t> answer, const char* why, const answer_handler& handler);

    wait_set* waits_ = nullptr;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<tcp_forward>> forwards_;
};
