#include "daemon/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/debug_log.h"
#include "base/own_address.h"
#include "base/regular_file.h"
#include "base/system_log.h"
#include "base/text.h"
#include "cache/cache_purge.h"
#include "conf/conf_problems.h"
#include "conf/config.h"
#include "daemon/local_net.h"
#include "dns/wire.h"

volatile std::sig_atomic_t dns_hup_pending = 0;
volatile std::sig_atomic_t dns_stats_pending = 0;

namespace {

// A fresh message ID from the system's cryptographic generator. Its output is taken 64
// IDs at a time (glibc asks the kernel at every call), and every ID is used once.
std::uint16_t random_id() {
    static std::uint16_t ids[64];
    static std::size_t left = 0;
    if (left == 0) {
        arc4random_buf(ids, sizeof ids);
        left = std::size(ids);
    }
    return ids[--left];
}

// Asks for enough descriptors for a full pending table (systemd and most shells start
// services with a soft limit of 1024); returns the soft limit then in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return DNS_DESCRIPTOR_LIMIT;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? DNS_DESCRIPTOR_LIMIT
                                                          : std::min<rlim_t>(limit.rlim_max, DNS_DESCRIPTOR_LIMIT);
    if (limit.rlim_cur >= wanted) return limit.rlim_cur;
    const rlim_t had = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
        debug_perror("setrlimit");
        return had;
    }
    return wanted;
}

// Forwards that the descriptor limit leaves room for: one socket each, after the reserve
// and the TCP client connections.
std::size_t pending_bound_for(rlim_t limit) {
    constexpr rlim_t kept = DNS_DESCRIPTOR_RESERVE + TCP_MAX_SESSIONS;
    if (limit == RLIM_INFINITY || limit >= PENDING_MAX + kept) return PENDING_MAX;
    return limit > kept + 1 ? static_cast<std::size_t>(limit - kept) : 1;
}

// The upstream server's address, network byte order, from the current configuration.
// IPv6 text (with its interface for a link-local address) sets v6, anything else is IPv4
// text in network order. A name_server with a TLS name or pin sets tls and the peer.
struct upstream_address {
    std::uint32_t v4 = 0;
    dns_ip6 v6;
    bool tls = false;
    dot_peer peer;
};

upstream_address upstream_addr() {
    upstream_address up;
    dot_item item;
    std::string why;
    if (!dot_parse_item(config.name_server, &item, &why)) {
        up.v4 = INADDR_NONE;  // refused by the configuration check
        return up;
    }
    const std::string address(item.address);
    if (address.find(':') == std::string::npos || !dns_ip6_parse(address, &up.v6)) {
        up.v6 = {};
        up.v4 = inet_addr(address.c_str());
    }
    up.tls = item.tls;
    if (up.tls) {
        up.peer.addr = up.v4;
        up.peer.addr6 = up.v6;
        up.peer.port = item.port;
        up.peer.name = std::move(item.name);
        up.peer.pin = std::move(item.pin);
    }
    return up;
}

// True when the link counts as up now: ppp_detect off, or ppp_dev opens (only tested,
// without blocking: a FIFO).
bool link_file_up() {
    if (!config.ppp_detect) return true;
    const unique_fd link{::open(config.ppp_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    return link.get() >= 0;
}

// Logs format, whose one conversion is %s, with the sender's address of d.
void log_source(const char* format, const udp_datagram& d) { dns_log_address(format, d.src_addr, d.src6); }

bool is_local_client(const udp_datagram& d) {
    if (!d.src6.set) return dns_is_local_client(d.src_addr) != 0;
    return dns_is_local_client6(d.src6.addr, d.dst6.set ? d.dst6.scope : d.src6.scope) != 0;
}

// The IPv6 socket on port 53 of every IPv6 address, or none after logging why.
unique_fd open_ipv6() {
    unique_fd sock{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        debug_perror("Not serving IPv6: Could not create socket");
        return sock;
    }
    const int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
        debug_perror("Not serving IPv6: setsockopt IPV6_V6ONLY");
        return unique_fd{};
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(DNS_PORT);
    addr.sin6_addr = in6addr_any;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        debug_perror("Not serving IPv6: Could not bind to port");
        return unique_fd{};
    }
    if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0)
        debug_perror("setsockopt IPV6_RECVPKTINFO");
    return sock;
}

// True when a query sent to upstream (network order) port 53 would arrive on listening: the
// socket listens on that port, on that address or on every address and upstream is one of
// this machine's own.
bool forwards_to_itself(int listening, const upstream_address& up) {
    // An IPv6 upstream: ::1 or an address of this machine's (the IPv6 socket listens on all).
    if (up.v6.set) return dns_is_own_address6(up.v6.addr) != 0;
    const std::uint32_t upstream = up.v4;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return is_own_ipv4(upstream);
    if (ntohs(local.sin_port) != DNS_PORT) return false;
    if (local.sin_addr.s_addr != htonl(INADDR_ANY)) return local.sin_addr.s_addr == upstream;
    return is_own_ipv4(upstream);
}

pending_client client_of(const udp_datagram& d, const dns_question& q) {
    return {d.src_addr, d.src_port, q.header.id, d.dst_addr, d.src6, d.dst6};
}

dns_reply_target udp_target(const pending_client& client) { return {client, 0}; }

// Queues bytes for a UDP client, on the socket of its family, from the address it asked.
void reply_udp(dns_batch& batch, const pending_client& client, std::span<const std::uint8_t> bytes) {
    if (!client.addr6.set)
        batch.replies.send(client.addr, client.port, bytes, client.local);
    else if (batch.replies6 != nullptr)
        batch.replies6->send(client.addr6, client.port, bytes, client.local6);
}

// The key of a name and type in the set of refreshes in flight.
std::string refresh_key(std::string_view name, std::uint16_t type) {
    std::string out = std::to_string(type);
    out += ' ';
    out += name;
    for (char& c : out) c = ascii_fold(c);
    return out;
}

// Builds into out the daemon's own query: ID id, RD set, one question (name, type, class
// IN). Returns its length, 0 when the name cannot be encoded.
std::size_t build_query(std::span<std::uint8_t, DNS_PACKET_SIZE> out, std::uint16_t id, const char* name,
                        std::uint16_t type) {
    const int n = dns_encode_name(name, out.subspan(DNS_HEADER_SIZE));
    if (n < 0) return 0;
    dns_encode_header({id, 0x0100, 1, 0, 0, 0}, out);
    wire_writer w{out.subspan(DNS_HEADER_SIZE + static_cast<std::size_t>(n))};
    w.u16(type);
    w.u16(DNS_CLASS_IN);
    return w.ok() ? DNS_HEADER_SIZE + static_cast<std::size_t>(n) + w.position() : 0;
}

}  // namespace

bool dns_server::open() {
    unique_fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        debug_perror_fatal("Could not create socket");
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DNS_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        debug_perror_fatal("dns_init: bind: Could not bind to port");
        return false;
    }
    if (!tcp_.start() || !tcp_.listen(DNS_PORT)) return false;
    // Each datagram's local address, so that replies leave from the address a client asked
    // (a client drops a reply from another address of a machine with several).
    const int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0) debug_perror("setsockopt IP_PKTINFO");
    adopt_ipv6(open_ipv6());
    // TCP over IPv6 wherever UDP over IPv6 is served.
    if (listen6_.get() >= 0) tcp_.listen6(DNS_PORT);
    return adopt(std::move(sock));
}

bool dns_server::adopt(unique_fd listening) {
    // The forwarding sockets only: the listening socket is waited on beside it with poll,
    // so that under load no wake-up is made for each datagram that arrives on it.
    if (!forwarder_.start()) return false;
    if (!tcp_forwarder_.start()) return false;
    if (tcp_.wait_fd() < 0 && !tcp_.start()) return false;
    pending_bound_ = pending_bound_for(raise_descriptor_limit());
    listen_ = std::move(listening);
    replies_ = std::make_unique<udp_send_queue>(listen_.get());
    // The TLS client's wait is made before the table lets its sockets go.
    tls_pending_.clear();
    tls_tcp_.clear();
    restart_tls(nullptr);
    pending_.clear();
    refreshing_.clear();
    dns_forget_local_nets();
    check_configuration();
    set_clock(*clock_);
    cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time);
    return true;
}

void dns_server::check_configuration() {
    for (const conf_problem& p : conf_value_problems(config))
        system_log(p.warning ? LOG_NOTICE : LOG_WARNING, "%s: %s", config.config_file, p.text.c_str());
    upstream_refused_ = conf_upstream_refused(config) || forwards_to_itself(listen_.get(), upstream_addr());
    upstream_silent_ = false;
}

bool dns_server::reload(dns_batch& batch) {
    const config_record before = config;
    const char* why = "";
    if (!conf_reload(&why)) {
        system_log(LOG_WARNING, "reload: %s: %s; the running configuration stays in force", config.config_file, why);
        return false;
    }
    std::string changes;
    for (const config_option& row : config_options) {
        const std::string was = conf_printed(row, before);
        const std::string now = conf_printed(row, config);
        if (was == now) continue;
        changes += changes.empty() ? "" : ", ";
        changes += std::string(row.name) + " " + (was.empty() ? "\"\"" : was) + " -> " + (now.empty() ? "\"\"" : now);
    }
    system_log(LOG_NOTICE, "reloaded %s: %s", config.config_file, changes.empty() ? "nothing changed" : changes.c_str());
    // Another upstream or CA file: the TLS connections start afresh (a verified session
    // must not carry over to what the file now says).
    if (std::strcmp(before.name_server, config.name_server) != 0 ||
        std::strcmp(before.tls_ca_file, config.tls_ca_file) != 0)
        restart_tls(&batch);
    check_configuration();
    dns_forget_local_nets();
    // The hosts file is imported again, as at every purge.
    batch.replies.flush();
    if (batch.replies6 != nullptr) batch.replies6->flush();
    cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time, &batch.cache);
    return true;
}

namespace {

// Entries of the cache file: its lines, counted without parsing them.
long cache_entries(const char* path) {
    const unique_fd fd = open_regular(path, O_RDONLY);
    if (fd.get() < 0) return 0;
    long lines = 0;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        lines += std::count(buf, buf + n, '\n');
    return lines;
}

}  // namespace

void dns_server::log_statistics() {
    const dns_counters& c = counters_;
    const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    char line[900];
    std::snprintf(line, sizeof line,
                  "statistics: queries %llu (A %llu, AAAA %llu, PTR %llu, other %llu; UDP %llu, TCP %llu), hits %llu, "
                  "forwarded %llu, relayed %llu, refused %llu (link down %llu, time-out %llu, eviction %llu, "
                  "socket error %llu, upstream refused %llu), dropped %llu (not local %llu, answer on port 53 %llu, "
                  "malformed %llu, wrong or forged answer %llu, loop %llu), duplicates %llu, cache entries %ld, "
                  "pending %zu (at most %llu), upstream queries avoided while the link was down %llu",
                  u(c.queries_a + c.queries_aaaa + c.queries_ptr + c.queries_other), u(c.queries_a), u(c.queries_aaaa),
                  u(c.queries_ptr), u(c.queries_other), u(c.queries_udp), u(c.queries_tcp), u(c.hits),
                  u(c.forwarded), u(c.relayed),
                  u(c.refused_link_down + c.refused_timeout + c.refused_eviction + c.refused_socket +
                    c.refused_upstream),
                  u(c.refused_link_down), u(c.refused_timeout), u(c.refused_eviction), u(c.refused_socket),
                  u(c.refused_upstream),
                  u(c.dropped_not_local + c.dropped_port53_answer + c.dropped_malformed + c.dropped_wrong_answer +
                    c.dropped_loop),
                  u(c.dropped_not_local), u(c.dropped_port53_answer), u(c.dropped_malformed),
                  u(c.dropped_wrong_answer), u(c.dropped_loop), u(c.duplicates), cache_entries(config.cache_file),
                  pending_.size() + tcp_forwarder_.size(), u(c.pending_most), u(c.avoided));
    system_log(LOG_INFO, "%s", line);
    debug_log("%s\n", line);
}

void dns_server::note_forwarded() {
    ++counters_.forwarded;
    const std::size_t now = pending_.size() + tcp_forwarder_.size();
    if (now > counters_.pending_most) counters_.pending_most = now;
}

void dns_server::count_query(const dns_question& q) {
    switch (q.type) {
        case DNS_TYPE_A: ++counters_.queries_a; break;
        case DNS_TYPE_AAAA: ++counters_.queries_aaaa; break;
        case DNS_TYPE_PTR: ++counters_.queries_ptr; break;
        default: ++counters_.queries_other; break;
    }
}

long dns_server::cache_entry_count() const { return cache_entries(config.cache_file); }

bool dns_server::is_own_forward(const udp_datagram& d, std::uint16_t id) const {
    if (pending_.size() == 0 || !(d.src6.set ? dns_is_own_address6(d.src6.addr) : dns_is_own_address(d.src_addr)))
        return false;
    // The ID alone would catch a client of this machine whose ID happens to be one of them:
    // the query must also come from the port that request left from.
    for (const pending_request* entry = pending_.newest(); entry != nullptr; entry = entry->older)
        if (entry->forwarded_id == id && forwarder::local_port(entry->sock) == d.src_port) return true;
    return false;
}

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

void dns_server::advance(dns_batch& batch) {
    const std::int64_t now_ms = clock_->monotonic_ms();
    const std::int64_t wall = clock_->wall_seconds();
    const std::int64_t offset = wall - now_ms / 1000;
    const std::int64_t delta = offset - wall_offset_;
    wall_offset_ = offset;
    if (delta > DNS_CLOCK_STEP || delta < -DNS_CLOCK_STEP) {
        // The entries were stamped by the clock before the step: they keep their ages.
        debug_log("Wall clock stepped by %lld seconds\n", static_cast<long long>(delta));
        batch.replies.flush();
    if (batch.replies6 != nullptr) batch.replies6->flush();
        const cache_clock_step step{static_cast<std::uint32_t>(wall - delta), delta};
        cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time, &batch.cache, &step);
    }
    const std::int64_t elapsed = (now_ms - last_tick_ms_) / 1000;
    if (elapsed <= 0) return;
    last_tick_ms_ += elapsed * 1000;
    idle_pass(batch, static_cast<std::int32_t>(std::min<std::int64_t>(elapsed, INT32_MAX)));
}

int dns_server::link_up(dns_batch& batch) {
    if (!config.ppp_detect) return 1;
    if (batch.link_state >= 0) return batch.link_state;
    batch.link_state = link_file_up() ? 1 : 0;
    // A TLS connection does not outlive the link: the next one is made once it is back.
    if (batch.link_state == 0 && dot_.active()) {
        dot_.link_down([&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
            on_tls_answer(batch, c, a, w);
        });
    }
    return batch.link_state;
}

void dns_server::adopt_ipv6(unique_fd listening) {
    listen6_ = std::move(listening);
    replies6_ = listen6_.get() >= 0 ? std::make_unique<udp_send_queue>(listen6_.get()) : nullptr;
}

dns_batch dns_server::begin_batch() { return dns_batch{-1, *replies_, cache_batch_, replies6_.get()}; }

void dns_server::end_batch(dns_batch& batch) {
    // Replies first: they need not wait for the cache write.
    batch.replies.flush();
    if (batch.replies6 != nullptr) batch.replies6->flush();
    cache_.end(batch.cache);
}

bool dns_server::check_hangup(dns_batch& batch) {
    if (dns_stats_pending) {
        dns_stats_pending = 0;
        log_statistics();
    }
    if (!dns_hup_pending) return false;
    // Cleared first: a hang-up during the reload asks for another one.
    dns_hup_pending = 0;
    // What was queued goes out under the configuration it was handled with.
    batch.replies.flush();
    if (batch.replies6 != nullptr) batch.replies6->flush();
    reload(batch);
    batch.link_state = -1;  // the link file may have changed with the configuration
    return true;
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

bool dns_server::refused(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                         const dns_reply_target& to) {
    if ((q.header.flags & DNS_OPCODE_MASK) != 0) {
        debug_log("Opcode not implemented: %d\n", (q.header.flags & DNS_OPCODE_MASK) >> 11);
        send_header_reply(batch, query, q, DNS_RCODE_NOTIMP, to);
        return true;
    }
    if (q.edns.present && q.edns.version > 0) {
        debug_log("EDNS version not supported: %d\n", q.edns.version);
        send_header_reply(batch, query, q, DNS_RCODE_BADVERS, to);
        return true;
    }
    return false;
}

void dns_server::finish(pending_request* entry) {
    if (tls_pending_.erase(entry) != 0) dot_.cancel(reinterpret_cast<std::uintptr_t>(entry));
    std::unique_ptr<pending_request> ended = pending_.take(entry);
    if (!ended) return;
    if (ended->refresh) refreshing_.erase(refresh_key(ended->question.name, ended->question.type));
    forwarder_.close(std::move(ended->sock));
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
    count_query(q);
    ++counters_.queries_udp;
    if (refused(batch, d.bytes, q, udp_target(client_of(d, q)))) return;
    // Before the cache lookup, so that repeats cost nothing during a flood.
    if (pending_.find_by_client(client_of(d, q)) != nullptr) {
        debug_log("Found query in list\n");
        debug_log("Duplicate query\n");
        ++counters_.duplicates;
        return;
    }
    new_query(batch, d.bytes, q, udp_target(client_of(d, q)));
}

void dns_server::on_tcp_query(dns_batch& batch, tcp_session& session, std::span<const std::uint8_t> query) {
    dns_question q;
    const int decoded = dns_decode_question(query, &q);
    if (decoded == -2) {
        dns_log_address("dns_read_packet: name with a NUL or a dot inside a label from '%s'\n", session.addr, session.addr6);
        ++counters_.dropped_malformed;
        return;
    }
    if (decoded < 0) {
        dns_log_address("dns_read_packet: malformed packet from '%s'\n", session.addr, session.addr6);
        ++counters_.dropped_malformed;
        return;
    }
    if ((q.header.flags & DNS_FLAG_QR) != 0) {
        dns_log_address("Dropping answer sent to port 53 from %s\n", session.addr, session.addr6);
        ++counters_.dropped_port53_answer;
        return;
    }
    count_query(q);
    ++counters_.queries_tcp;
    const dns_reply_target to{{session.addr, session.port, q.header.id, 0}, session.id};
    if (refused(batch, query, q, to)) return;
    new_query(batch, query, q, to);
}

void dns_server::new_query(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                           const dns_reply_target& to) {
    // What the cache gives: an address for a name (A, AAAA), a name for an address (PTR).
    // An A query is answered with the name's IPv4 entry, a AAAA query with its IPv6 one.
    char ip[DNS_IP6_TEXT_SIZE] = "";
    char name[DNS_NAME_SIZE] = "";
    const char* log_name = "";
    const char* log_ip = "";
    bool known_type = true;
    int hit = 0;
    cache_hit entry{};
    std::uint32_t ttl = REPLY_TTL;
    bool stale = false;
    // The cache holds addresses of class IN only: a question of another class is
    // forwarded like another type.
    switch (q.qclass == DNS_CLASS_IN ? q.type : 0) {
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA:
            copy_text_cut(name, q.name);
            hit = cache_.lookup_entry(config.cache_file, name, &entry, &batch.cache,
                                      q.type == DNS_TYPE_AAAA ? cache_family::ipv6 : cache_family::ipv4);
            copy_text_cut(ip, entry.ip);
            if (hit) ttl = hit_ttl(entry, &stale);
            log_name = name;
            log_ip = ip;
            break;
        case DNS_TYPE_PTR: {
            // Under ip6.arpa by the address of the 32 nibbles (none: a miss); else as always.
            if (dns_is_ip6_ptr_name(q.name))
                dns_ptr6_key(q, ip);
            else
                dns_ptr_key(q, std::span<char, DNS_IP_SIZE>(ip, DNS_IP_SIZE));
            hit = cache_.lookup_ip(config.cache_file, ip, name, &batch.cache);
            log_name = name;
            log_ip = ip;
            break;
        }
        default: known_type = false; break;
    }
    if (debug_log_active())
        debug_log(".......... %s ---- %s\n", escaped_name(log_name).c_str(), escaped_name(log_ip).c_str());

    // Another type is never looked up or cached; it is forwarded like a miss.
    if (!known_type && q.type != DNS_TYPE_A && q.type != DNS_TYPE_AAAA && q.type != DNS_TYPE_PTR)
        debug_log("Unknown query type: %d\n", q.type);
    if (q.qclass != DNS_CLASS_IN) debug_log("Query class not cached: %d\n", q.qclass);
    if (hit) {
        std::uint8_t reply[DNS_PACKET_SIZE];
        const std::size_t len = dns_build_answer_reply(query, q, q.type == DNS_TYPE_PTR ? name : ip, reply, ttl);
        this->reply(batch, to, {reply, len});
        debug_log("Cache hit\n");
        ++counters_.hits;
        if (config.ppp_detect && link_up(batch) == 0) ++counters_.avoided;
        // Answered first; the fresh address comes for the next query. The cache holds
        // addresses of the A family only: its entry is refreshed by an A query. Never
        // from an upstream that is refused.
        // The entry that answered is refreshed by a query of its family (the other family's
        // when the name has only that one).
        const bool asked_v6 = q.type == DNS_TYPE_AAAA;
        if (stale && !upstream_refused_)
            refresh(batch, name, asked_v6 == (ip[0] != '\0') ? DNS_TYPE_AAAA : DNS_TYPE_A);
        return;
    }
    if (upstream_refused_) {
        debug_log("Not forwarding: name_server refused\n");
        ++counters_.refused_upstream;
        send_error_reply(batch, query, q, to);
        return;
    }
    if (link_up(batch)) {
        if (to.session != 0)
            forward_tcp(batch, query, q, to.session);
        else
            forward(batch, query, q, to.udp);
        return;
    }
    debug_log("Not connected **\n");
    ++counters_.refused_link_down;
    send_error_reply(batch, query, q, to);
}

void dns_server::note_eviction() {
    if (eviction_log_.allow(system_log_now()))
        system_log(LOG_WARNING, "the pending list is full (%zu requests): the oldest are refused to make room",
                   pending_bound_);
    ++counters_.refused_eviction;
}

void dns_server::make_room(dns_batch& batch) {
    if (pending_.size() + tcp_forwarder_.size() < pending_bound_) return;
    if (pending_request* const oldest = pending_.oldest()) {
        debug_log("Pending list full, dropping the oldest request (id: %d)\n", oldest->client.id);
        note_eviction();
        give_up(batch, oldest);
    } else if (tcp_forward* const fwd = tcp_forwarder_.oldest()) {
        debug_log("Pending list full, dropping the oldest TCP request (id: %d)\n", fwd->question.header.id);
        tcp_give_up(batch, *fwd);
    }
}

void dns_server::make_room(dns_batch& batch, std::uint32_t addr, bool new_request) {
    // The TCP forwards hold their part of the bound.
    const std::size_t tcp = tcp_forwarder_.size();
    const std::size_t bound = pending_bound_ > tcp ? pending_bound_ - tcp : 1;
    // A client's own place may be shared with others, so that giving it up frees no
    // request: then another goes, a few times at most.
    for (int round = 0; round < 4; ++round) {
        const pending_room room = pending_.make_room(addr, bound, new_request);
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
    if (new_request) make_room(batch);
}

bool dns_server::came_back(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                           const pending_client& client) {
    for (pending_request* e = pending_.find_by_question(pending_transport::udp, query); e != nullptr;
         e = pending_.next_by_question(e)) {
        const bool from_it = client.addr6.set
                                 ? e->upstream6.set && std::memcmp(&client.addr6.addr, &e->upstream6.addr,
                                                                   sizeof client.addr6.addr) == 0
                                 : !e->upstream6.set && client.addr == e->upstream;
        if (!from_it) continue;
        // What was forwarded to the upstream came back from it: the upstream forwards to
        // this server (or is this server). Waiting would only make both wait; the error
        // reply ends the exchange, and the upstream relays it to the request here.
        dns_log_address("Forwarding loop: %s asks what was forwarded to it, refusing\n", client.addr, client.addr6);
        send_error_reply(batch, query, q, udp_target(client));
        return true;
    }
    return false;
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
        make_room(batch, source, target == nullptr);
        if (target == nullptr) return false;
        // What made room may have ended the request: looked up again.
        target = join_target(query, source, &handover);
        if (target == nullptr) {
            make_room(batch, source, true);
            return false;
        }
    }
    if (!pending_.join(target, client)) {
        if (target->waiting() == 0) finish(target);
        send_error_reply(batch, query, q, udp_target(client));
        return true;
    }
    debug_log("Joined pending request (id: %d)\n", client.id);
    return true;
}

unique_fd dns_server::open_forwarding_socket(dns_batch& batch, std::uint32_t upstream, const dns_ip6& upstream6,
                                             const pending_request* keep) {
    int error = 0;
    unique_fd sock =
        upstream6.set ? forwarder_.open(upstream6, DNS_PORT, &error) : forwarder_.open(upstream, DNS_PORT, &error);
    if (sock.get() >= 0 || (error != EMFILE && error != ENFILE)) return sock;
    pending_request* victim = pending_.oldest();
    if (victim == keep && victim != nullptr) victim = victim->newer;
    if (victim == nullptr) return sock;
    const int victim_id = victim->client.id;
    give_up(batch, victim);
    // Logged once a descriptor is free again (the log opens its file for every line).
    debug_log("Pending list full, dropping the oldest request (id: %d)\n", victim_id);
    return upstream6.set ? forwarder_.open(upstream6, DNS_PORT) : forwarder_.open(upstream, DNS_PORT);
}

void dns_server::ask_again(dns_batch& batch, pending_request* entry) {
    // Whoever sent it knows the port, and only the ID is left to guess: the port is given
    // up. Once only: a second near miss on the new port ends the request.
    if (entry->forged > 0) {
        give_up(batch, entry);
        return;
    }
    ++entry->forged;
    debug_log("Answer forged on port %u, asking again from a new port\n",
              static_cast<unsigned>(forwarder::local_port(entry->sock)));
    unique_fd sock = open_forwarding_socket(batch, entry->upstream, entry->upstream6, entry);
    if (sock.get() < 0) {
        give_up(batch, entry);
        return;
    }
    const std::uint16_t id = random_id();
    forwarder_.close(pending_.replace_socket(entry, sock, id));
    if (!forwarder_.watch(entry->sock)) {
        give_up(batch, entry);
        return;
    }
    forwarder_.send(entry->sock, with_id(entry->query_bytes(), id));
    if (debug_log_active())
        debug_log("Forwarded with id: %u from port: %u\n", static_cast<unsigned>(id),
                  static_cast<unsigned>(forwarder::local_port(entry->sock)));
}

void dns_server::forward(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                         const pending_client& client, bool refresh) {
    if (refresh && pending_.size() + tcp_forwarder_.size() >= pending_bound_) return;
    if (refresh)
        make_room(batch);
    else if (came_back(batch, query, q, client) || join(batch, query, q, client))
        return;
    const upstream_address upstream = upstream_addr();
    if (upstream.tls) {
        unique_fd none;
        const std::uint16_t id = random_id();
        debug_log("Adding to list-> id: %d\n", q.header.id);
        pending_request* const entry = pending_.add(client, q, query, none, id, upstream.v4);
        if (entry == nullptr) {
            if (!refresh) {
                ++counters_.refused_socket;
                send_error_reply(batch, query, q, udp_target(client));
            }
            return;
        }
        entry->upstream6 = upstream.v6;
        entry->refresh = refresh;
        if (refresh) {
            pending_.leave(&entry->waiters[0]);
            refreshing_.insert(refresh_key(q.name, q.type));
        }
        forward_tls(batch, query, entry, upstream.peer);
        return;
    }
    unique_fd sock = open_forwarding_socket(batch, upstream.v4, upstream.v6, nullptr);
    if (sock.get() < 0) {
        if (socket_log_.allow(system_log_now()))
            system_log(LOG_WARNING, "cannot open a forwarding socket (%s): misses are refused", std::strerror(errno));
        if (!refresh) {
            ++counters_.refused_socket;
            send_error_reply(batch, query, q, udp_target(client));
        }
        return;
    }
    const std::uint16_t id = random_id();
    debug_log("Adding to list-> id: %d\n", q.header.id);
    // On the table before it is sent, so that the answer always finds it.
    pending_request* const entry = pending_.add(client, q, query, sock, id, upstream.v4);
    if (entry == nullptr) {
        forwarder_.close(std::move(sock));
        if (!refresh) {
            ++counters_.refused_socket;
            send_error_reply(batch, query, q, udp_target(client));
        }
        return;
    }
    entry->upstream6 = upstream.v6;
    entry->refresh = refresh;
    if (refresh) {
        // No client waits for it (a client asking the same may join it).
        pending_.leave(&entry->waiters[0]);
        refreshing_.insert(refresh_key(q.name, q.type));
    }
    if (!forwarder_.watch(entry->sock)) {
        ++counters_.refused_socket;
        give_up(batch, entry);
        return;
    }
    note_forwarded();
    // The client's datagram whole, byte for byte, but for the ID. A failed send is logged
    // and the request waits all the same: it ends by time-out.
    forwarder_.send(entry->sock, with_id(query, id));
    if (debug_log_active())
        debug_log("Forwarded with id: %u from port: %u\n", static_cast<unsigned>(id),
                  static_cast<unsigned>(forwarder::local_port(entry->sock)));
}

std::uint32_t dns_server::hit_ttl(const cache_hit& entry, bool* stale) const {
    *stale = false;
    // Hosts entries and lines without a TTL are never refreshed.
    if (entry.hosts || entry.ttl == 0) return REPLY_TTL;
    const auto age = static_cast<std::int32_t>(static_cast<std::uint32_t>(clock_->wall_seconds()) - entry.time);
    // An entry stamped in the future has no known age: it counts as stale.
    if (age >= 0 && static_cast<std::uint32_t>(age) < entry.ttl) return entry.ttl - static_cast<std::uint32_t>(age);
    *stale = true;
    return DNS_STALE_TTL;
}

void dns_server::refresh(dns_batch& batch, const char* name, std::uint16_t type) {
    if (!link_up(batch)) return;
    if (refreshing_.contains(refresh_key(name, type))) return;
    const std::int64_t now_ms = clock_->monotonic_ms();
    std::int64_t& oldest = refresh_starts_[refresh_next_];
    if (oldest != 0 && now_ms - oldest < 1000) {
        if (debug_log_active())
            debug_log("Refresh of %s put off: %d started within a second\n", escaped_name(name).c_str(),
                      DNS_REFRESHES_PER_SECOND);
        return;
    }
    if (pending_.size() + tcp_forwarder_.size() >= pending_bound_) return;
    std::uint8_t query[DNS_PACKET_SIZE];
    const std::size_t len = build_query(query, random_id(), name, type);
    dns_question q;
    if (len == 0 || dns_decode_question({query, len}, &q) != 0) return;
    if (debug_log_active()) debug_log("Refreshing %s\n", escaped_name(name).c_str());
    // Counted when it starts, whether or not it could be sent.
    oldest = now_ms != 0 ? now_ms : 1;
    refresh_next_ = (refresh_next_ + 1) % DNS_REFRESHES_PER_SECOND;
    forward(batch, {query, len}, q, {0, 0, q.header.id, 0}, true);
}

namespace {

// Logs "Dropping answer from <address> port <port>: <reason>" for a datagram received on
// a forwarding socket that is not taken as the answer.
// True when d came from the address entry was forwarded to (a link-local upstream on the
// interface it was sent by).
bool from_upstream(const udp_datagram& d, const pending_request& entry) {
    if (!entry.upstream6.set) return !d.src6.set && d.src_addr == entry.upstream;
    if (!d.src6.set || std::memcmp(&d.src6.addr, &entry.upstream6.addr, sizeof d.src6.addr) != 0) return false;
    return !dns_ip6_link_local(d.src6.addr) || entry.upstream6.scope == 0 || d.src6.scope == entry.upstream6.scope;
}

void log_dropped_answer(const udp_datagram& d, const char* reason) {
    if (!debug_log_active()) return;
    in_addr a{};
    a.s_addr = d.src_addr;
    if (d.src6.set)
        debug_log("Dropping answer from %s port %d: %s\n", dns_ip6_log_text(d.src6), d.src_port, reason);
    else
        debug_log("Dropping answer from %s port %d: %s\n", inet_ntoa(a), d.src_port, reason);
}

}  // namespace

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
    if (!from_upstream(d, *entry) || d.src_port != DNS_PORT) {
        wrong = "wrong source";
    } else if ((answer.header.flags & DNS_FLAG_QR) == 0) {
        wrong = "not an answer";
    } else if (answer.header.id != entry->forwarded_id) {
        wrong = "wrong ID";
        near_miss = true;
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
    relay_answer(batch, entry, d.bytes, answer, &d);
}

void dns_server::relay_answer(dns_batch& batch, pending_request* entry, std::span<const std::uint8_t> bytes,
                              const dns_question& answer, const udp_datagram* from) {
    ++counters_.relayed;
    if (upstream_silent_) {
        upstream_silent_ = false;
        system_log(LOG_NOTICE, "upstream %s answers again", config.name_server);
    }
    debug_log("Found query in list\n");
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
        else
            dns_log_address("Replying with answer over TLS from %s\n", entry->upstream, entry->upstream6);
    }

    // A truncated answer, the upstream's or the client's copy, is never cached.
    if (!cut) admit(batch, entry->question, answer, bytes, entry->refresh);
    finish(entry);
}

void dns_server::restart_tls(dns_batch* batch) {
    if (batch != nullptr) {
        dot_.clear([&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
            on_tls_answer(*batch, c, a, w);
        });
    }
    tls_ready_ = dot_.start(config.tls_ca_file, [] { return link_file_up(); });
}

void dns_server::forward_tls(dns_batch& batch, std::span<const std::uint8_t> query, pending_request* entry,
                             const dot_peer& peer) {
    const char* why = "no TLS context: the CA certificates did not load";
    // On the list before it is asked, so that its end always finds it.
    tls_pending_.insert(entry);
    if (tls_ready_ &&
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
    const dns_reply_target to{{0, 0, q.header.id, 0}, session};
    if (tls_tcp_.size() >= PENDING_MAX) {
        ++counters_.refused_socket;
        send_error_reply(batch, query, q, to);
        return;
    }
    const std::uint64_t cookie = tls_tcp_next_++ << 1 | 1;  // odd: never a request's address
    tcp_forward& fwd = tls_tcp_[cookie];
    fwd.session = session;
    fwd.question = q;
    fwd.query.assign(query.begin(), query.end());
    fwd.forwarded_id = random_id();
    fwd.upstream = peer.addr6.set ? 0 : peer.addr;
    fwd.upstream6 = peer.addr6;
    const char* why = "no TLS context: the CA certificates did not load";
    if (tls_ready_ && dot_.ask(peer, with_id(query, fwd.forwarded_id), cookie, clock_->monotonic_ms(), &why)) {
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
        if (answer.empty())
            ++counters_.refused_timeout;
        else
            ++counters_.dropped_malformed;
        give_up(batch, entry);
        return;
    }
    // The TLS client matched it to the query by ID and question already.
    relay_answer(batch, entry, answer, decoded, nullptr);
}

void dns_server::tls_sweep(dns_batch& batch) {
    if (!dot_.active()) return;
    const auto handler = [&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
        on_tls_answer(batch, c, a, w);
    };
    // A connection kept open over a link that went down would be dead when it comes back.
    if (!link_file_up()) {
        dot_.link_down(handler);
        return;
    }
    dot_.sweep(clock_->monotonic_ms(), handler);
}

void dns_server::admit(dns_batch& batch, const dns_question& asked, const dns_question& answer,
                       std::span<const std::uint8_t> bytes, bool refresh) {
    // Only the forwarded A question's own name enters the cache, with the address the
    // answer gives for it; an answer about an address (PTR) never creates an entry.
    char name[DNS_NAME_SIZE];
    copy_text_cut(name, asked.name);
    const bool address_question = asked.type == DNS_TYPE_A || asked.type == DNS_TYPE_AAAA;
    if ((answer.header.flags & DNS_FLAG_TC) != 0 || !address_question || asked.qclass != DNS_CLASS_IN ||
        name[0] == '\0')
        return;
    const unsigned rcode = answer.header.flags & DNS_RCODE_MASK;
    char ip[DNS_IP6_TEXT_SIZE];
    std::uint32_t ttl = 0;
    const bool address = rcode == 0 && (asked.type == DNS_TYPE_A
                                            ? dns_answer_address(bytes, std::span<char>(ip, DNS_IP_SIZE), &ttl)
                                            : dns_answer_address6(bytes, ip, &ttl)) == 1;
    if (address) {
        // RFC 2181: a TTL with the top bit set counts as 0.
        if (ttl > 0x7FFFFFFFu) ttl = 0;
        if (config.purge_time > 0) ttl = std::min(ttl, static_cast<std::uint32_t>(config.purge_time));
        ttl = std::max(ttl, DNS_TTL_MIN);
    }
    if (!refresh) {
        if (!address) return;
        if (debug_log_active()) debug_log("Cache append: %s ----> %s\n", escaped_name(name).c_str(), ip);
        cache_.append(config.cache_file, name, ip, &batch.cache, ttl);
        return;
    }
    // A refresh replaces the entry, ends it when the name is gone, and otherwise leaves it.
    if (address) {
        if (debug_log_active()) debug_log("Cache refresh: %s ----> %s\n", escaped_name(name).c_str(), ip);
        cache_.replace(config.cache_file, name, ip, ttl, &batch.cache);
    } else if (rcode == 3) {
        if (debug_log_active()) debug_log("Cache refresh: %s does not exist\n", escaped_name(name).c_str());
        cache_.replace(config.cache_file, name, nullptr, 0, &batch.cache);
    } else if (debug_log_active()) {
        debug_log("Cache refresh: no address for %s (rcode %u), entry kept\n", escaped_name(name).c_str(), rcode);
    }
}

void dns_server::forward_tcp(dns_batch& batch, std::span<const std::uint8_t> query, const dns_question& q,
                             std::uint64_t session) {
    make_room(batch);
    const dns_reply_target to{{0, 0, q.header.id, 0}, session};
    const std::uint16_t id = random_id();
    debug_log("Adding to list-> id: %d\n", q.header.id);
    const upstream_address upstream = upstream_addr();
    if (upstream.tls) {
        forward_tcp_tls(batch, query, q, session, upstream.peer);
        return;
    }
    tcp_forward* const fwd =
        tcp_forwarder_.open(upstream.v4, DNS_PORT, query, q, session, id, tcp_now_ms(), upstream.v6);
    if (fwd == nullptr) {
        ++counters_.refused_socket;
        send_error_reply(batch, query, q, to);
        return;
    }
    note_forwarded();
    tcp_.query_started(session);
    if (debug_log_active())
        debug_log("Forwarded over TCP with id: %u from port: %d\n", static_cast<unsigned>(id), fwd->local_port);
}

void dns_server::tcp_give_up(dns_batch& batch, tcp_forward& fwd) {
    const dns_reply_target to{{0, 0, fwd.question.header.id, 0}, fwd.session};
    send_error_reply(batch, fwd.query, fwd.question, to);
    tcp_.query_ended(fwd.session);
    tcp_forwarder_.close(&fwd);
}

void dns_server::on_tcp_answer(dns_batch& batch, tcp_forward& fwd, std::span<const std::uint8_t> answer,
                               const char* why) {
    const dns_reply_target to{{0, 0, fwd.question.header.id, 0}, fwd.session};
    dns_question decoded;
    const char* reason = why;
    if (!answer.empty()) {
        if (dns_decode_question(answer, &decoded) < 0)
            reason = "malformed";
        else if ((decoded.header.flags & DNS_FLAG_QR) == 0)
            reason = "not an answer";
        else if (decoded.header.id != fwd.forwarded_id)
            reason = "wrong ID";
        else if (!dns_question_matches(fwd.query, answer))
            reason = "question differs";
        else
            reason = nullptr;
    }
    if (reason != nullptr) {
        if (debug_log_active()) {
            in_addr a{};
            a.s_addr = fwd.upstream;
            if (fwd.upstream6.set)
                debug_log("No answer over TCP from %s: %s\n", dns_ip6_log_text(fwd.upstream6), reason);
            else
                debug_log("No answer over TCP from %s: %s\n", inet_ntoa(a), reason);
        }
        if (answer.empty())
            ++counters_.refused_timeout;  // no answer in time, or the connection failed
        else if (reason == std::string_view{"malformed"})
            ++counters_.dropped_malformed;
        else
            ++counters_.dropped_wrong_answer;
        send_error_reply(batch, fwd.query, fwd.question, to);
        tcp_.query_ended(fwd.session);
        return;
    }
    debug_log("Found query in list\n");
    ++counters_.relayed;
    reply(batch, to, with_id(answer, fwd.question.header.id));
    dns_log_address("Replying with answer over TCP from %s\n", fwd.upstream, fwd.upstream6);
    tcp_.query_ended(fwd.session);
    admit(batch, fwd.question, decoded, answer);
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

void dns_server::idle_pass(dns_batch& batch, std::int32_t seconds) {
    if (seconds <= 0) return;
    for (pending_request* entry = pending_.newest(); entry != nullptr;) {
        // Taken before the entry may end.
        pending_request* const older = entry->older;
        entry->age = entry->age > DNS_TIMEOUT_PASSES - seconds ? DNS_TIMEOUT_PASSES + 1 : entry->age + seconds;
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
    // A countdown that starts at 0 or below never comes back to 0: no periodic purge. It
    // stops at the lowest value instead of wrapping round to a positive one.
    const bool due = purge_countdown_ > 0 && purge_countdown_ <= seconds;
    purge_countdown_ = purge_countdown_ < INT32_MIN + seconds ? INT32_MIN : purge_countdown_ - seconds;
    if (due) {
        // The error replies of this pass go out before the rewrite, which may take long.
        batch.replies.flush();
    if (batch.replies6 != nullptr) batch.replies6->flush();
        cache_purge(cache_, config.cache_file, config.hosts_file, config.purge_time, &batch.cache);
        purge_countdown_ = config.purge_time / DNS_PURGE_DIVISOR;
    }
}

void dns_server::serve_listening(dns_batch& batch, int sock) {
    for (;;) {
        check_hangup(batch);
        const int got = receiver_.receive(sock);
        if (got <= 0) return;
        for (int i = 0; i < got; ++i) {
            // Each after its own hang-up check, so that a configuration reread on a
            // hang-up is in force for the datagram.
            if (i > 0) check_hangup(batch);
            on_query(batch, receiver_[static_cast<unsigned>(i)]);
        }
        // A batch that did not fill every slot emptied the socket: wait for it again.
        if (static_cast<unsigned>(got) < udp_receiver::BATCH) return;
    }
}

void dns_server::serve_forwarding(dns_batch& batch, int sock) {
    for (;;) {
        check_hangup(batch);
        // Looked up again for every datagram: the request ends with its answer.
        pending_request* const entry = pending_.find_by_socket(sock);
        if (entry == nullptr) return;
        udp_datagram d{};
        if (forwarder_.receive(sock, &d) <= 0) return;
        on_answer(batch, entry, d);
    }
}

void dns_server::serve(std::span<const int> ready) {
    dns_batch batch = begin_batch();
    // Time first: the step check before any append is stamped, the ages before answers.
    advance(batch);
    for (const int sock : ready) {
        if (sock == listen_.get() || (listen6_.get() >= 0 && sock == listen6_.get()))
            serve_listening(batch, sock);
        else if (sock == tcp_.wait_fd())
            tcp_.serve([&](tcp_session& s, std::span<const std::uint8_t> q) { on_tcp_query(batch, s, q); });
        else if (sock == tcp_forwarder_.wait_fd())
            tcp_forwarder_.serve([&](tcp_forward& f, std::span<const std::uint8_t> a, const char* why) {
                on_tcp_answer(batch, f, a, why);
            });
        else if (sock == dot_.wait_fd())
            dot_.serve(clock_->monotonic_ms(), [&](std::uint64_t c, std::span<const std::uint8_t> a, const char* w) {
                on_tls_answer(batch, c, a, w);
            });
        else
            serve_forwarding(batch, sock);
    }
    tcp_sweep(batch);
    tls_sweep(batch);
    end_batch(batch);
}

int dns_server::wait(int timeout_ms, std::span<int, DNS_MAX_READY> ready) {
    // A negative descriptor (no IPv6 socket) is passed over by poll.
    pollfd fds[6] = {{listen_.get(), POLLIN, 0},
                     {forwarder_.wait_fd(), POLLIN, 0},
                     {tcp_.wait_fd(), POLLIN, 0},
                     {tcp_forwarder_.wait_fd(), POLLIN, 0},
                     {listen6_.get(), POLLIN, 0},
                     {dot_.wait_fd(), POLLIN, 0}};
    const int result = ::poll(fds, 6, timeout_ms);
    if (result <= 0) return result;
    int count = 0;
    if (fds[0].revents != 0) ready[count++] = listen_.get();
    if (fds[4].revents != 0) ready[count++] = listen6_.get();
    if (fds[2].revents != 0) ready[count++] = tcp_.wait_fd();
    if (fds[3].revents != 0) ready[count++] = tcp_forwarder_.wait_fd();
    if (fds[5].revents != 0) ready[count++] = dot_.wait_fd();
    if (fds[1].revents != 0) count += forwarder_.ready(ready.subspan(static_cast<std::size_t>(count)));
    return count;
}

void dns_server::run() {
    purge_countdown_ = config.purge_time / DNS_PURGE_DIVISOR;
    int ready[DNS_MAX_READY];
    for (;;) {
        const int result = wait(until_tick(), ready);
        if (result <= 0) {
            // The next second is due, or the wait was interrupted (normally by a hang-up:
            // reload). The clock decides what time it is either way.
            dns_batch batch = begin_batch();
            check_hangup(batch);
            advance(batch);
            tcp_sweep(batch);
            tls_sweep(batch);
            end_batch(batch);
            continue;
        }
        serve({ready, static_cast<std::size_t>(result)});
    }
}
