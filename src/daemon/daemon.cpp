#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "cache/cache.h"
#include "conf/config.h"
#include "daemon/debug_log.h"
#include "daemon/resource.h"
#include "list/dns_list.h"

int dns_sock = -1;
dns_request* dns_list = nullptr;
volatile std::sig_atomic_t dns_hup_pending = 0;

namespace {

// The read set of every wait: only dns_sock. Built once; each select works on a copy.
fd_set dns_read_set;

// The upstream server's address, network byte order, from the current configuration.
std::uint32_t upstream_addr() { return inet_addr(config.name_server); }

// The bytes to forward or relay for req: the whole datagram as it came in. The record keeps
// only the first 512 bytes; when req is the datagram just received and it was longer, the
// receive buffer still holds all of it.
std::span<const std::uint8_t> received_bytes(const dns_request* req) {
    const std::span<const std::uint8_t> kept{req->packet, static_cast<std::size_t>(req->packet_len)};
    if (req->packet_len < DNS_PACKET_SIZE) return kept;
    const std::span<const std::uint8_t> last = dns_last_datagram();
    if (last.size() > kept.size() && std::memcmp(last.data(), kept.data(), kept.size()) == 0) return last;
    return kept;
}

// Logs the text with the dotted quad of addr (network order); formats nothing when the
// line would go nowhere.
void log_with_address(const char* format, std::uint32_t addr) {
    if (!debug_log_active()) return;
    in_addr a{};
    a.s_addr = addr;
    debug_log(format, inet_ntoa(a));
}

// Receives and handles every datagram already queued, without waiting, each after its
// own hang-up check (so that a configuration reread on a hang-up is in force for the
// datagram). All of them belong to the same pass, which is therefore not idle, exactly
// as if each had been received after a wait that returned at once.
// The replies and forwards of these datagrams go out together, in their order, when the
// queue is drained (or the send queue full): before the next wait, so no reply waits.
void serve_queued_datagrams(dns_request* request) {
    dns_send_batch_begin(dns_sock);
    for (;;) {
        dns_check_hangup();
        const int result = dns_read_packet_nowait(dns_sock, request);
        if (result > 0) break;  // nothing more queued: wait again
        if (result == 0) dns_handle_request(request);
    }
    dns_send_batch_end();
}

}  // namespace

int is_connected() {
    if (!config.ppp_detect) return 1;
    // Opened for reading as fopen's "r" would open it, without a stream to allocate.
    const unique_fd link{::open(config.ppp_dev, O_RDONLY)};
    return link.get() >= 0 ? 1 : 0;
}

int dns_init() {
    unique_fd sock{::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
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
    dns_sock = sock.release();
    FD_ZERO(&dns_read_set);
    FD_SET(dns_sock, &dns_read_set);
    dns_list = nullptr;
    cache_purge(config.purge_time);
    return 1;
}

void dns_handle_new_request(dns_request* req) {
    const std::uint16_t type = req->question[0].type;
    bool known_type = true;
    int hit = 0;
    switch (type) {
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA: hit = cache_lookup_name(req->name, req->ip); break;
        case DNS_TYPE_PTR: hit = cache_lookup_ip(req->ip, req->name); break;
        default: known_type = false; break;
    }
    debug_log(".......... %s ---- %s\n", req->name, req->ip);

    if (!known_type) {
        debug_log("Unknown query type: %d\n", type);
        return;
    }
    if (hit) {
        dns_construct_reply(req);
        dns_write_packet(dns_sock, req->src_addr, req->src_port, req);
        debug_log("Cache hit\n");
        return;
    }
    if (is_connected()) {
        debug_log("Adding to list-> id: %d\n", req->header.id);
        // On the list before it is sent, so that the answer always finds it.
        dns_list = dns_list_add(dns_list, req);
        dns_write_datagram(dns_sock, upstream_addr(), DNS_PORT, received_bytes(req));
        return;
    }
    debug_log("Not connected **\n");
    dns_construct_error_reply(req);
    dns_write_packet(dns_sock, req->src_addr, req->src_port, req);
}

void dns_handle_request(dns_request* req) {
    dns_request* pending = dns_list_find_by_id(dns_list, req);
    if (pending == nullptr) {
        dns_handle_new_request(req);
        return;
    }
    debug_log("Found query in list\n");
    if ((req->header.flags & DNS_FLAG_QR) == 0) {
        debug_log("Duplicate query\n");
        return;
    }
    // Only the upstream server's port 53 may answer a pending request; anything else that
    // carries its ID is dropped and the request keeps waiting.
    if (req->src_addr != upstream_addr() || req->src_port != DNS_PORT) return;

    dns_write_datagram(dns_sock, pending->src_addr, pending->src_port, received_bytes(req));
    log_with_address("Replying with answer from %s\n", req->src_addr);
    dns_list = dns_list_remove(dns_list, pending);

    if ((req->header.flags & DNS_RCODE_MASK) == 0 && req->name[0] != '\0' && req->ip[0] != '\0') {
        debug_log("Cache append: %s ----> %s\n", req->name, req->ip);
        cache_name_append(req->name, req->ip);
    }
}

void dns_idle_pass(std::int32_t* purge_countdown) {
    for (dns_request* entry = dns_list; entry != nullptr;) {
        // Taken before the entry may be freed.
        dns_request* const next = entry->next;
        if (++entry->age > DNS_TIMEOUT_PASSES) {
            debug_log("Request timed out\n");
            dns_construct_error_reply(entry);
            dns_write_packet(dns_sock, entry->src_addr, entry->src_port, entry);
            dns_list = dns_list_remove(dns_list, entry);
        }
        entry = next;
    }
    // A countdown that starts at 0 or below never comes back to exactly 0: no periodic
    // purge. It stops at the lowest value instead of wrapping round to a positive one.
    if (*purge_countdown > INT32_MIN && --*purge_countdown == 0) {
        cache_purge(config.purge_time);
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
    return true;
}

void dns_main_loop() {
    dns_request request{};
    std::int32_t purge_countdown = config.purge_time / DNS_PURGE_DIVISOR;
    for (;;) {
        timeval timeout{1, 0};
        fd_set ready = dns_read_set;
        const int result = ::select(DNS_SELECT_BOUND, &ready, nullptr, nullptr, &timeout);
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
        serve_queued_datagrams(&request);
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
