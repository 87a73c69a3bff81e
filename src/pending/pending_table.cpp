#include "pending/pending_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/debug_log.h"

namespace {

constexpr std::size_t bucket_mask = PENDING_BUCKETS - 1;
static_assert((PENDING_BUCKETS & bucket_mask) == 0, "bucket count must be a power of two");

std::size_t sock_bucket(int sock) { return static_cast<std::size_t>(sock) & bucket_mask; }

// Takes entry out of the chain that starts at *head, following the link member.
void unchain(pending_request** head, pending_request* entry, pending_request* pending_request::*link) {
    for (pending_request** at = head; *at != nullptr; at = &((*at)->*link)) {
        if (*at == entry) {
            *at = entry->*link;
            return;
        }
    }
}

}  // namespace

const char* pending_log_name(const dns_question& q) noexcept {
    return q.type == DNS_TYPE_PTR ? q.address : q.name;
}

pending_table::pending_table() : seed_(arc4random()) {}

pending_table::~pending_table() { clear(); }

std::size_t pending_table::client_bucket(const pending_client& client) const noexcept {
    std::uint32_t addr = client.addr;
    if (client.addr6.set) {
        std::uint32_t words[4];
        std::memcpy(words, &client.addr6.addr, sizeof words);
        addr = words[0] ^ words[1] ^ words[2] ^ words[3];
    }
    std::uint64_t key = (std::uint64_t{addr} << 32) |
                        (std::uint64_t(static_cast<std::uint16_t>(client.port)) << 16) | client.id;
    key ^= seed_;
    key *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(key >> 40) & bucket_mask;
}

pending_request* pending_table::add(const pending_client& client, const dns_question& question,
                                    std::span<const std::uint8_t> query, unique_fd& sock,
                                    std::uint16_t forwarded_id, std::uint32_t upstream) {
    auto* entry = new (std::nothrow) pending_request();
    if (entry == nullptr) return nullptr;
    // The whole address, in hexadecimal, through an integer type as wide as a pointer.
    debug_log("Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    entry->client = client;
    entry->question = question;
    entry->query_len = std::min<std::size_t>(query.size(), sizeof entry->query);
    if (entry->query_len > 0) std::memcpy(entry->query, query.data(), entry->query_len);
    entry->sock = std::move(sock);
    entry->forwarded_id = forwarded_id;
    entry->upstream = upstream;
    entry->age = 0;
    entry->newer = nullptr;
    entry->older = newest_;
    if (newest_ != nullptr) newest_->newer = entry;
    newest_ = entry;
    if (oldest_ == nullptr) oldest_ = entry;
    ++size_;

    pending_request*& client_head = by_client_[client_bucket(client)];
    entry->client_next = client_head;
    client_head = entry;
    pending_request*& sock_head = by_sock_[sock_bucket(entry->sock.get())];
    entry->sock_next = sock_head;
    sock_head = entry;
    return entry;
}

pending_request* pending_table::find_by_client(const pending_client& client) {
    const bool logging = debug_log_active();
    if (logging) print();
    const unsigned wanted = client.id;
    for (pending_request* entry = by_client_[client_bucket(client)]; entry != nullptr; entry = entry->client_next) {
        const unsigned id = entry->client.id;
        if (logging)
            debug_log("1. Name: %s  ....  %u  --- 2. %u\n", escaped_name(pending_log_name(entry->question)).c_str(), id,
                      wanted);
        if (id == wanted && entry->client.addr == client.addr && entry->client.port == client.port &&
            dns_ip6_equal(entry->client.addr6, client.addr6))
            return entry;
    }
    return nullptr;
}

pending_request* pending_table::find_by_socket(int sock) const {
    if (sock < 0) return nullptr;
    for (pending_request* entry = by_sock_[sock_bucket(sock)]; entry != nullptr; entry = entry->sock_next)
        if (entry->sock.get() == sock) return entry;
    return nullptr;
}

std::unique_ptr<pending_request> pending_table::take(pending_request* entry) {
    if (entry == nullptr) return nullptr;
    if (entry->newer != nullptr)
        entry->newer->older = entry->older;
    else
        newest_ = entry->older;
    if (entry->older != nullptr)
        entry->older->newer = entry->newer;
    else
        oldest_ = entry->newer;
    --size_;
    unchain(&by_client_[client_bucket(entry->client)], entry, &pending_request::client_next);
    unchain(&by_sock_[sock_bucket(entry->sock.get())], entry, &pending_request::sock_next);
    entry->newer = entry->older = entry->client_next = entry->sock_next = nullptr;
    return std::unique_ptr<pending_request>{entry};
}

void pending_table::clear() {
    while (newest_ != nullptr) take(newest_);
    seed_ = arc4random();
}

void pending_table::print() const {
    if (!debug_log_active()) return;
    debug_log("Dumping list:\n");
    for (const pending_request* entry = newest_; entry != nullptr; entry = entry->older) {
        // A miss was asked by name (A, AAAA) or by address (PTR); the other text is empty.
        const dns_question& q = entry->question;
        const bool by_name = q.type == DNS_TYPE_A || q.type == DNS_TYPE_AAAA;
        char address[DNS_IP_SIZE];
        const char* const ip = q.type == DNS_TYPE_PTR ? dns_ptr_key(q, address).data() : "";
        debug_log("    ID: %u ... Name: %s ---- IP: %s\n", static_cast<unsigned>(entry->client.id),
                  escaped_name(by_name ? q.name : "").c_str(), escaped_name(ip).c_str());
    }
}
