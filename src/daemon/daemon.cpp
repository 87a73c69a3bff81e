#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/resource.h"
#include "cache/cache_purge.h"
#include "cache/cache_store.h"
#include "conf/config.h"
#include "base/debug_log.h"
#include "daemon/local_net.h"
#include "dns/dns_socket.h"

int dns_sock = -1;
int dns_epoll = -1;
dns_pending_list dns_list{};
volatile std::sig_atomic_t dns_hup_pending = 0;

namespace {

// Largest datagram a forward or a relay carries (the whole UDP payload).
constexpr std::size_t MAX_DATAGRAM = 65536;
std::uint8_t rewrite_buffer[MAX_DATAGRAM];

// The link state within one batch: -1 untested, else the result of the test.
bool in_batch = false;
int batch_link_state = -1;

// The name cache, and its share of the batch being handled.
cache_store cache;
cache_batch cache_appends;

// The batch the cache calls belong to: none outside dns_batch_begin/end.
cache_batch* cache_batch_now() { return in_batch ? &cache_appends : nullptr; }

// The upstream server's address, network byte order, from the current configuration.
std::uint32_t upstream_addr() { return inet_addr(config.name_server); }

// bytes with the message ID replaced by id, in rewrite_buffer (bytes must hold a header).
std::span<const std::uint8_t> with_id(std::span<const std::uint8_t> bytes, std::uint16_t id) {
    const std::size_t len = std::min(bytes.size(), sizeof rewrite_buffer);
    std::memcpy(rewrite_buffer, bytes.data(), len);
    rewrite_buffer[0] = static_cast<std::uint8_t>(id >> 8);
    rewrite_buffer[1] = static_cast<std::uint8_t>(id);
    return {rewrite_buffer, len};
}

// The error reply to the client of a query that gets no answer.
void refuse(dns_request* req) {
    dns_construct_error_reply(req);
    dns_write_packet(dns_sock, req->src_addr, req->src_port, req);
}

// Ends a pending request without an answer: the error reply to its client, then its
// removal (which closes its socket).
void give_up(dns_pending* entry) {
    refuse(&entry->request);
    dns_list_remove(&dns_list, entry);
}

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

// Asks for enough descriptors for a full pending list (systemd and most shells start
// services with a soft limit of 1024).
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? DNS_DESCRIPTOR_LIMIT
                                                          : std::min<rlim_t>(limit.rlim_max, DNS_DESCRIPTOR_LIMIT);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0) debug_perror("setrlimit");
}

// Receives and handles every datagram queued on port 53, each after its own hang-up
// check (so that a configuration reread on a hang-up is in force for the datagram).
void serve_listening_socket(dns_request* request) {
    for (;;) {
        dns_check_hangup();
        std::span<const std::uint8_t> datagram;
        const int result = dns_read_packet_nowait(dns_sock, request, &datagram);
        if (result > 0) break;  // nothing more queued
        if (result == 0) dns_handle_request(request, datagram);
    }
}

// Receives and handles what is queued on one forwarding socket, until it is empty or its
// request has ended.
void serve_forwarding_socket(int sock, dns_request* request) {
    for (;;) {
        dns_check_hangup();
        // Looked up again for every datagram: the request ends with its answer.
        dns_pending* const entry = dns_list_find_by_socket(&dns_list, sock);
        if (entry == nullptr) return;
        std::span<const std::uint8_t> datagram;
        const int result = dns_read_answer(sock, request, &datagram);
        if (result > 0) return;
        if (result == 0) dns_handle_answer(entry, request, datagram);
    }
}

}  // namespace

int is_connected() {
    if (!config.ppp_detect) return 1;
    if (in_batch && batch_link_state >= 0) return batch_link_state;
    // Opened for reading as fopen's "r" would open it, without a stream to allocate.
    const unique_fd link{::open(config.ppp_dev, O_RDONLY)};
    const int up = link.get() >= 0 ? 1 : 0;
    if (in_batch) batch_link_state = up;
    return up;
}

void dns_batch_begin() {
    in_batch = true;
    batch_link_state = -1;
    dns_send_batch_begin(dns_sock);
}

void dns_batch_end() {
    // Replies first: they need not wait for the cache write.
    dns_send_batch_end();
    cache.end(cache_appends);
    in_batch = false;
    batch_link_state = -1;
}

int dns_init() {
    unique_fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (sock.get() < 0) {
        debug_perror_fatal("Could not create socket");
        std::exit(1);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DNS_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        debug_perror_fatal("dns_init: bind: Could not bind to port");
        std::exit(1);
    }
    // Each datagram's local address, so that replies leave from the address a client asked
    // (a client drops a reply from another address of a machine with several).
    const int on = 1;
    if (::setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0) debug_perror("setsockopt IP_PKTINFO");
    // The forwarding sockets only: the listening socket is waited on beside it with poll,
    // so that under load no wake-up is made for each datagram that arrives on it.
    unique_fd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    if (epoll.get() < 0) {
        debug_perror_fatal("Could not create socket");
        std::exit(1);
    }
    raise_descriptor_limit();
    if (dns_epoll >= 0) ::close(dns_epoll);
    if (dns_sock >= 0) ::close(dns_sock);
    dns_sock = sock.release();
    dns_epoll = epoll.release();
    dns_list_clear(&dns_list);
    dns_forget_local_nets();
    cache_purge(cache, config.cache_file, config.hosts_file, config.purge_time, cache_batch_now());
    return 1;
}

void dns_handle_new_request(dns_request* req, std::span<const std::uint8_t> datagram) {
    const std::uint16_t type = req->question[0].type;
    bool known_type = true;
    int hit = 0;
    switch (type) {
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA: hit = cache.lookup_name(config.cache_file, req->name, req->ip, cache_batch_now()); break;
        case DNS_TYPE_PTR: hit = cache.lookup_ip(config.cache_file, req->ip, req->name, cache_batch_now()); break;
        default: known_type = false; break;
    }
    if (debug_log_active())
        debug_log(".......... %s ---- %s\n", escaped_name(req->name).c_str(), escaped_name(req->ip).c_str());

    // Another type is never looked up or cached; it is forwarded like a miss.
    if (!known_type) debug_log("Unknown query type: %d\n", type);
    if (hit) {
        dns_construct_reply(req);
        dns_write_packet(dns_sock, req->src_addr, req->src_port, req);
        debug_log("Cache hit\n");
        return;
    }
    if (is_connected()) {
        dns_forward(req, datagram);
        return;
    }
    debug_log("Not connected **\n");
    refuse(req);
}

void dns_forward(dns_request* req, std::span<const std::uint8_t> datagram) {
    if (dns_list.size >= DNS_LIST_MAX && dns_list.oldest != nullptr) {
        dns_pending* const oldest = dns_list.oldest;
        debug_log("Pending list full, dropping the oldest request (id: %d)\n", oldest->request.header.id);
        give_up(oldest);
    }
    const std::uint32_t upstream = upstream_addr();
    const int sock = dns_open_forward_socket(upstream, DNS_PORT);
    if (sock < 0) {
        refuse(req);
        return;
    }
    const std::uint16_t id = random_id();
    debug_log("Adding to list-> id: %d\n", req->header.id);
    // On the list before it is sent, so that the answer always finds it.
    dns_pending* const entry = dns_list_add(&dns_list, req, sock, id, upstream);
    if (entry == nullptr) {
        ::close(sock);
        refuse(req);
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = sock;
    if (::epoll_ctl(dns_epoll, EPOLL_CTL_ADD, sock, &event) < 0) {
        debug_perror("Could not wait on forwarding socket");
        give_up(entry);
        return;
    }
    // The client's datagram whole, byte for byte, but for the ID. A failed send is logged
    // and the request waits all the same: it ends by time-out.
    dns_send_connected(sock, with_id(datagram, id));
    if (debug_log_active())
        debug_log("Forwarded with id: %u from port: %u\n", static_cast<unsigned>(id),
                  static_cast<unsigned>(dns_local_port(sock)));
}

void dns_handle_request(dns_request* req, std::span<const std::uint8_t> datagram) {
    if (!dns_is_local_client(req->src_addr)) {
        debug_log_address("Dropping query from %s: not a local network\n", req->src_addr);
        return;
    }
    // Answers come on the forwarding sockets only. One here is forged or misdirected, and
    // answering it could start an endless exchange with another server.
    if ((req->header.flags & DNS_FLAG_QR) != 0) {
        debug_log_address("Dropping answer sent to port 53 from %s\n", req->src_addr);
        return;
    }
    // Before the cache lookup, so that repeats cost nothing during a flood.
    if (dns_list_find_by_client(&dns_list, req) != nullptr) {
        debug_log("Found query in list\n");
        debug_log("Duplicate query\n");
        return;
    }
    dns_handle_new_request(req, datagram);
}

void dns_handle_answer(dns_pending* entry, dns_request* req, std::span<const std::uint8_t> datagram) {
    if (req->src_addr != entry->upstream || req->src_port != DNS_PORT) {
        dns_log_dropped_answer(req, "wrong source");
        return;
    }
    if ((req->header.flags & DNS_FLAG_QR) == 0) {
        dns_log_dropped_answer(req, "not an answer");
        return;
    }
    if (req->header.id != entry->forwarded_id) {
        dns_log_dropped_answer(req, "wrong ID");
        return;
    }
    const dns_request& query = entry->request;
    const std::span<const std::uint8_t> asked{query.packet, static_cast<std::size_t>(query.packet_len)};
    if (!dns_question_matches(asked, datagram)) {
        dns_log_dropped_answer(req, "question differs");
        return;
    }
    debug_log("Found query in list\n");
    dns_write_datagram(dns_sock, query.src_addr, query.src_port, with_id(datagram, query.header.id), query.dst_addr);
    debug_log_address("Replying with answer from %s\n", req->src_addr);

    // Only the forwarded A question's own name enters the cache, with the address the
    // answer gives for it; an answer about an address (PTR) never creates an entry.
    char ip[DNS_IP_SIZE];
    if (query.question[0].type == DNS_TYPE_A && (req->header.flags & DNS_RCODE_MASK) == 0 && query.name[0] != '\0' &&
        dns_answer_address(datagram, ip) == 1) {
        if (debug_log_active())
            debug_log("Cache append: %s ----> %s\n", escaped_name(query.name).c_str(), ip);
        cache.append(config.cache_file, query.name, ip, cache_batch_now());
    }
    dns_list_remove(&dns_list, entry);
}

void dns_idle_pass(std::int32_t* purge_countdown) {
    for (dns_pending* entry = dns_list.newest; entry != nullptr;) {
        // Taken before the entry may be freed.
        dns_pending* const older = entry->older;
        if (++entry->request.age > DNS_TIMEOUT_PASSES) {
            debug_log("Request timed out\n");
            give_up(entry);
        }
        entry = older;
    }
    // A countdown that starts at 0 or below never comes back to exactly 0: no periodic
    // purge. It stops at the lowest value instead of wrapping round to a positive one.
    if (*purge_countdown > INT32_MIN && --*purge_countdown == 0) {
        cache_purge(cache, config.cache_file, config.hosts_file, config.purge_time, cache_batch_now());
        *purge_countdown = config.purge_time / DNS_PURGE_DIVISOR;
    }
}

bool dns_check_hangup() {
    if (!dns_hup_pending) return false;
    // Cleared first: a hang-up during the reload asks for another one.
    dns_hup_pending = 0;
    // What was queued for sending goes out under the configuration it was handled with
    // (a failure is logged where that one logs).
    dns_send_batch_flush();
    conf_load(config.config_file);
    batch_link_state = -1;  // the link file may have changed with the configuration
    return true;
}

void dns_serve_ready(std::span<const int> ready) {
    static dns_request request{};
    dns_batch_begin();
    for (const int sock : ready) {
        if (sock == dns_sock)
            serve_listening_socket(&request);
        else
            serve_forwarding_socket(sock, &request);
    }
    dns_batch_end();
}

int dns_wait(int timeout_ms, std::span<int, DNS_MAX_READY> ready) {
    pollfd fds[2] = {{dns_sock, POLLIN, 0}, {dns_epoll, POLLIN, 0}};
    const int result = ::poll(fds, 2, timeout_ms);
    if (result <= 0) return result;
    int count = 0;
    if (fds[0].revents != 0) ready[count++] = dns_sock;
    if (fds[1].revents != 0) {
        epoll_event events[DNS_MAX_READY - 1];
        const int got = ::epoll_wait(dns_epoll, events, DNS_MAX_READY - 1, 0);
        for (int i = 0; i < got; ++i) ready[count++] = events[i].data.fd;
    }
    return count;
}

void dns_main_loop() {
    std::int32_t purge_countdown = config.purge_time / DNS_PURGE_DIVISOR;
    int ready[DNS_MAX_READY];
    for (;;) {
        const int result = dns_wait(1000, ready);
        if (result < 0) {
            // Interrupted, normally by a hang-up: reload and wait again. Not an idle pass.
            dns_check_hangup();
            continue;
        }
        if (result == 0) {
            dns_check_hangup();
            dns_idle_pass(&purge_countdown);
            continue;
        }
        dns_serve_ready({ready, static_cast<std::size_t>(result)});
    }
}

void usage(const char* prog, const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fprintf(stderr, "usage : %s [-c <config-file>] [-d] [-h] [-P]\n", prog);
    std::fprintf(stderr, "\t-c <config-file>\tread configuration from <config-file>\n");
    std::fprintf(stderr, "\t-d \t\trun in debug (=non-daemon) mode.\n");
    std::fprintf(stderr, "\t-P \t\tprint configuration on stdout and exit.\n");
    std::fprintf(stderr, "\t-h \t\tthis message.\n");
}

int get_options(int argc, char** argv) {
    const char* const prog = argc > 0 ? argv[0] : "nubrik";
    bool foreground = false;
    bool print = false;
    conf_defaults();
    // Full reset of the scanner, so that the command line is scanned from its start even
    // when get_options has run before in this process.
    optind = 0;
    int opt;
    // The leading '+' keeps the GNU scanner from permuting: the scan stops at the first word
    // that is not an option, as POSIX getopt does.
    while ((opt = getopt(argc, argv, "+c:dhP")) != -1) {
        switch (opt) {
            case 'c': conf_load(optarg); break;
            case 'd': foreground = true; break;
            case 'P': print = true; break;
            default: usage(prog, ""); return -1;
        }
    }
    if (foreground) config.daemon = 0;
    if (print) {
        conf_print();
        std::exit(0);
    }
    return 0;
}

void sig_hup(int /*signo*/) { dns_hup_pending = 1; }

int dns_install_hangup() {
    struct sigaction action{};
    action.sa_handler = sig_hup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the hang-up must end the wait in select
    if (sigaction(SIGHUP, &action, nullptr) < 0) {
        debug_perror("sigaction");
        return -1;
    }
    return 0;
}
