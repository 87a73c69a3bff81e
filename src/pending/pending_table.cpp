/*
 * Holds requests on one list in order of age, in hash indexes and, for each client address, in a
 * record of the places it holds. add links the first waiter, then the entry; join and leave change
 * its waiters; take undoes every link and hands the entry to the caller. Buckets are computed
 * again on removal from the entry's own fields and the seed, so these must not change while it is
 * linked. make_room just picks what has to go, and the caller removes it.
 */
#include "pending/pending_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/debug_log.h"
#include "dns/dns_socket.h"

// The places one client address holds: how many, and its waiters in arrival order.
struct pending_source {
    std::uint32_t addr;
    // Equals the waiters linked between oldest and newest. The record is made with the first of
    // them and deleted with the last.
    std::size_t count;
    pending_waiter* oldest;
    pending_waiter* newest;
    pending_source* next;  // the next source in the same bucket
};

namespace {

constexpr std::size_t bucket_mask = PENDING_BUCKETS - 1;
static_assert((PENDING_BUCKETS & bucket_mask) == 0, "bucket count must be a power of two");
// A full entry is recognised by used being all ones, which works because slots and mask bits are
// equal in number.
static_assert(PENDING_WAITERS_MAX == 64, "the waiter set is one 64-bit mask");

// The kernel hands out the lowest free descriptor, so the low bits spread them well: 5 goes to
// bucket 5, and 2053 shares it.
std::size_t sock_bucket(int sock) { return static_cast<std::size_t>(sock) & bucket_mask; }

// The multiplication carries low bits of the key upwards; bits 40 to 50 of the product then make a
// bucket from 0 to 2047.
std::size_t mix(std::uint64_t key) {
    key *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(key >> 40) & bucket_mask;
}

// Takes entry out of the chain that starts at *head, following the link member.
template <class T>
void unchain(T** head, T* entry, T* T::*link) {
    // Walks the addresses of the links, not the entries, so the head and a link in the middle are
    // rewritten by the same assignment. An entry that is not in the chain changes nothing.
    for (T** at = head; *at != nullptr; at = &((*at)->*link)) {
        if (*at == entry) {
            *at = entry->*link;
            return;
        }
    }
}

// The query's bytes that decide whether another query is the same: all but the ID.
std::span<const std::uint8_t> after_id(std::span<const std::uint8_t> query) {
    return query.size() < 2 ? std::span<const std::uint8_t>{} : query.subspan(2);
}

}  // namespace

const char* pending_log_name(const dns_question& q) noexcept {
    return q.type == DNS_TYPE_PTR ? q.address : q.name;
}

pending_table::pending_table() : seed_(arc4random()) {}

pending_table::~pending_table() { clear(); }

// The address key fills the upper 32 bits, the port bits 16 to 31 and the ID the lowest 16. IPv6
// addresses are folded to 32 bits, so different clients may meet in one bucket; find_by_client
// therefore compares the address itself.
std::size_t pending_table::client_bucket(const pending_client& client) const noexcept {
    const std::uint64_t key = (std::uint64_t{pending_source_key(client)} << 32) |
                              (std::uint64_t(static_cast<std::uint16_t>(client.addr.port())) << 16) | client.id;
    return mix(key ^ seed_);
}

std::size_t pending_table::question_bucket(pending_transport transport,
                                           std::span<const std::uint8_t> query) const noexcept {
    // FNV-1a over the bytes after the ID, from the seed, so that no sender can pick a bucket.
    std::uint64_t h = 0xCBF29CE484222325ULL ^ seed_ ^ static_cast<std::uint64_t>(transport);
    // Queries that differ in the ID alone get the same bucket, which is how find_by_question
    // brings them together.
    for (const std::uint8_t b : after_id(query)) h = (h ^ b) * 0x100000001B3ULL;
    return mix(h);
}

std::size_t pending_table::source_bucket(std::uint32_t addr) const noexcept {
    return mix((std::uint64_t{addr} << 16) ^ seed_);
}

std::size_t pending_table::port_bucket(int port) const noexcept {
    return mix((static_cast<std::uint64_t>(static_cast<std::uint16_t>(port)) << 24) ^ seed_);
}

// Needs entry->sock in place. The port read from it is remembered in local_port, so that
// unlink_socket finds the same bucket later.
void pending_table::link_socket(pending_request* entry) {
    entry->local_port = udp_local_port(entry->sock.get());
    pending_request*& sock_head = by_sock_[sock_bucket(entry->sock.get())];
    entry->sock_next = sock_head;
    sock_head = entry;
    pending_request*& port_head = by_port_[port_bucket(entry->local_port)];
    entry->port_next = port_head;
    port_head = entry;
}

// Has to run while entry->sock and local_port are still those link_socket saw: both buckets are
// derived from them.
void pending_table::unlink_socket(pending_request* entry) {
    unchain(&by_sock_[sock_bucket(entry->sock.get())], entry, &pending_request::sock_next);
    unchain(&by_port_[port_bucket(entry->local_port)], entry, &pending_request::port_next);
    entry->sock_next = entry->port_next = nullptr;
}

pending_source* pending_table::source_of(std::uint32_t addr) const noexcept {
    for (pending_source* s = by_source_[source_bucket(addr)]; s != nullptr; s = s->next)
        if (s->addr == addr) return s;
    return nullptr;
}

// The one allocation comes first, so a failure returns before a link is written. Slot i must be
// free. The waiter goes to the head of its client chain and to the newest end of its address's
// list.
bool pending_table::link_waiter(pending_request* entry, unsigned i, const pending_client& client) {
    const std::uint32_t key = pending_source_key(client);
    pending_source* source = source_of(key);
    if (source == nullptr) {
        source = new (std::nothrow) pending_source{key, 0, nullptr, nullptr, nullptr};
        if (source == nullptr) return false;
        pending_source*& head = by_source_[source_bucket(key)];
        source->next = head;
        head = source;
    }
    pending_waiter& w = entry->waiters[i];
    w.client = client;
    w.request = entry;
    pending_waiter*& client_head = by_client_[client_bucket(client)];
    w.client_next = client_head;
    client_head = &w;
    w.addr_newer = nullptr;
    w.addr_older = source->newest;
    if (source->newest != nullptr) source->newest->addr_newer = &w;
    source->newest = &w;
    if (source->oldest == nullptr) source->oldest = &w;
    ++source->count;
    entry->used |= std::uint64_t{1} << i;
    return true;
}

pending_request* pending_table::add(const pending_client& client, const dns_question& question,
                                    std::span<const std::uint8_t> query, unique_fd& sock,
                                    std::uint16_t forwarded_id, const net_address& upstream,
                                    pending_transport transport) {
    // Not value-initialised: the waiter slots (most of the entry) are written when taken.
    auto* entry = new (std::nothrow) pending_request;
    if (entry == nullptr) return nullptr;
    entry->used = 0;
    // Done before sock is moved and before the entry is on the list, so a failure needs no more
    // than the delete and the caller keeps its socket.
    if (!link_waiter(entry, 0, client)) {
        delete entry;
        return nullptr;
    }
    // The whole address, in hexadecimal, through an integer type as wide as a pointer.
    debug_log("Addr: %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry)));
    entry->client = client;
    entry->question = question;
    entry->query_len = std::min<std::size_t>(query.size(), sizeof entry->query);
    // An empty span may hold a null pointer, which memcpy must not be given even for no bytes.
    if (entry->query_len > 0) std::memcpy(entry->query, query.data(), entry->query_len);
    entry->sock = std::move(sock);
    entry->forwarded_id = forwarded_id;
    entry->upstream = upstream;
    entry->age = 0;
    entry->transport = transport;
    // A query of 600 bytes is stored as 512; the lengths then differ and joinable is false, for
    // another query could agree with the stored part and differ after it.
    entry->joinable = query.size() == entry->query_len && entry->query_len >= 2;
    entry->forged = 0;
    entry->over_tcp = 0;
    entry->refresh = false;
    entry->probe = false;
    entry->probed = false;
    entry->probe_due_ms = 0;
    entry->probe_sent = nullptr;
    entry->probe_sock = -1;
    entry->attempt = upstream_attempt{};
    entry->started_ms = 0;
    entry->newer = nullptr;
    entry->older = newest_;
    if (newest_ != nullptr) newest_->newer = entry;
    newest_ = entry;
    if (oldest_ == nullptr) oldest_ = entry;
    ++size_;

    link_socket(entry);
    entry->question_next = nullptr;
    if (entry->joinable) {
        pending_request*& question_head = by_question_[question_bucket(transport, entry->query_bytes())];
        entry->question_next = question_head;
        question_head = entry;
    }
    return entry;
}

bool pending_table::join(pending_request* entry, const pending_client& client) {
    // The test for a full entry also protects the next line, since __builtin_ctzll is undefined
    // for zero. Otherwise the lowest free slot is taken: with used at binary 1011 the lowest zero
    // is bit 2, so the client gets waiters[2].
    if (entry == nullptr || entry->used == ~std::uint64_t{0}) return false;
    return link_waiter(entry, static_cast<unsigned>(__builtin_ctzll(~entry->used)), client);
}

void pending_table::leave(pending_waiter* waiter) {
    pending_request* const entry = waiter->request;
    // The slot number follows from the waiter's position in its entry's array. A clear bit means
    // it has left already, so a second leave does nothing.
    const auto i = static_cast<unsigned>(waiter - entry->waiters);
    if ((entry->used & (std::uint64_t{1} << i)) == 0) return;
    entry->used &= ~(std::uint64_t{1} << i);
    unchain(&by_client_[client_bucket(waiter->client)], waiter, &pending_waiter::client_next);
    pending_source* const source = source_of(pending_source_key(waiter->client));
    if (source == nullptr) return;
    if (waiter->addr_newer != nullptr)
        waiter->addr_newer->addr_older = waiter->addr_older;
    else
        source->newest = waiter->addr_older;
    if (waiter->addr_older != nullptr)
        waiter->addr_older->addr_newer = waiter->addr_newer;
    else
        source->oldest = waiter->addr_newer;
    waiter->addr_newer = waiter->addr_older = waiter->client_next = nullptr;
    // A pointer got from source_of must not be kept across a leave, which may delete the record
    // here.
    if (--source->count == 0) {
        unchain(&by_source_[source_bucket(source->addr)], source, &pending_source::next);
        delete source;
    }
}

pending_request* pending_table::find_by_client(const pending_client& client) {
    // Read once, so that the dump and the lines below agree, and no text is made when the log is
    // off.
    const bool logging = debug_log_active();
    if (logging) print();
    const unsigned wanted = client.id;
    for (pending_waiter* w = by_client_[client_bucket(client)]; w != nullptr; w = w->client_next) {
        const unsigned id = w->client.id;
        if (logging)
            debug_log("1. Name: %s  ....  %u  --- 2. %u\n", escaped_name(pending_log_name(w->request->question)).c_str(),
                      id, wanted);
        if (id == wanted && w->client.addr == client.addr) return w->request;
    }
    return nullptr;
}

pending_request* pending_table::find_by_socket(int sock) const {
    if (sock < 0) return nullptr;
    for (pending_request* entry = by_sock_[sock_bucket(sock)]; entry != nullptr; entry = entry->sock_next)
        if (entry->sock.get() == sock) return entry;
    return nullptr;
}

pending_request* pending_table::find_by_forward(int port, std::uint16_t id) const {
    // Port 0 marks an entry whose port is unknown; several such entries could be mistaken for one
    // another by ID alone.
    if (port <= 0) return nullptr;
    for (pending_request* entry = by_port_[port_bucket(port)]; entry != nullptr; entry = entry->port_next)
        if (entry->local_port == port && entry->forwarded_id == id) return entry;
    return nullptr;
}

bool pending_asks_same(const pending_request& entry, pending_transport transport,
                       std::span<const std::uint8_t> query) noexcept {
    const auto held = after_id(entry.query_bytes());
    const auto asked = after_id(query);
    // The lengths are compared before the bytes, so memcmp stays within both. An entry that was
    // cut on storing matches nothing, not even the query it came from.
    return entry.joinable && entry.transport == transport && query.size() >= 2 && held.size() == asked.size() &&
           std::memcmp(held.data(), asked.data(), held.size()) == 0;
}

namespace {

bool same_question(const pending_request* entry, pending_transport transport, std::span<const std::uint8_t> query) {
    return pending_asks_same(*entry, transport, query);
}

}  // namespace

pending_request* pending_table::find_by_question(pending_transport transport,
                                                 std::span<const std::uint8_t> query) const {
    // Entries are put at the head of the question chain and keep their place through
    // replace_socket, so the first match is the newest.
    for (pending_request* entry = by_question_[question_bucket(transport, query)]; entry != nullptr;
         entry = entry->question_next)
        if (same_question(entry, transport, query)) return entry;
    return nullptr;
}

pending_request* pending_table::next_by_question(const pending_request* entry) const {
    if (entry == nullptr) return nullptr;
    for (pending_request* next = entry->question_next; next != nullptr; next = next->question_next)
        if (same_question(next, entry->transport, entry->query_bytes())) return next;
    return nullptr;
}

unique_fd pending_table::replace_socket(pending_request* entry, unique_fd& sock, std::uint16_t forwarded_id) {
    // Unlinked under the old socket and port, linked again under the new ones: swapping the steps
    // would search the wrong buckets. The waiters, the place in the age list and the question
    // chain do not depend on the socket and stay as they are.
    unlink_socket(entry);
    unique_fd old = std::move(entry->sock);
    entry->sock = std::move(sock);
    entry->forwarded_id = forwarded_id;
    link_socket(entry);
    return old;
}

std::unique_ptr<pending_request> pending_table::take(pending_request* entry) {
    if (entry == nullptr) return nullptr;
    // each_waiter walks a copy of the mask, so leave may clear bits of used meanwhile. The entry
    // handed over has used at zero.
    entry->each_waiter([this](pending_waiter& w) { leave(&w); });
    if (entry->newer != nullptr)
        entry->newer->older = entry->older;
    else
        newest_ = entry->older;
    if (entry->older != nullptr)
        entry->older->newer = entry->newer;
    else
        oldest_ = entry->newer;
    --size_;
    // The socket, port, transport and stored query must still be in the entry here, for the
    // buckets come from them.
    unlink_socket(entry);
    if (entry->joinable)
        unchain(&by_question_[question_bucket(entry->transport, entry->query_bytes())], entry,
                &pending_request::question_next);
    entry->newer = entry->older = entry->sock_next = entry->question_next = nullptr;
    return std::unique_ptr<pending_request>{entry};
}

std::size_t pending_table::held_by(std::uint32_t addr) const noexcept {
    const pending_source* const source = source_of(addr);
    return source == nullptr ? 0 : source->count;
}

pending_waiter* pending_table::oldest_of(std::uint32_t addr) const noexcept {
    const pending_source* const source = source_of(addr);
    return source == nullptr ? nullptr : source->oldest;
}

pending_room pending_table::make_room(std::uint32_t addr, std::size_t bound, bool new_request,
                                      const pending_age& age) const noexcept {
    pending_room room;
    if (oldest_ == nullptr) return room;
    const bool full = size_ >= bound;
    // With a bound of 1024 the share is 256. With a bound of 3 the division gives 0; raised to 1,
    // it spares an address that holds nothing from being refused on that account.
    const std::size_t share = std::max<std::size_t>(1, bound / PENDING_SHARE);
    // While there is room a new request costs nothing, however much its address holds; a
    // join takes no request, and its address's quarter holds for it at any time (else an
    // address could join without end once one of its own places had freed a request).
    if (held_by(addr) >= share && (full || !new_request)) {
        pending_waiter* const own = oldest_of(addr);
        if (own != nullptr && age.old_enough(*own->request))
            room.waiter = own;
        else
            room.refuse = true;
        return room;
    }
    if (!full || !new_request) return room;
    // This walk over all buckets is made just for a new request on a full table. Of equal counts
    // the first one met stays.
    const pending_source* busiest = nullptr;
    for (const pending_source* const head : by_source_)
        for (const pending_source* s = head; s != nullptr; s = s->next)
            if (busiest == nullptr || s->count > busiest->count) busiest = s;
    // An address beyond its quarter has no claim to the places it holds: one goes whatever
    // its age (else a flood from one host, always young, would refuse everybody else). Its
    // newest, which took the place beyond the quarter while there was room: its oldest are
    // the likeliest to be answered soon, and giving them up would waste every answer on
    // its way (clients that share the list by turns would do so at every turn).
    if (busiest != nullptr && busiest->count > share && busiest->newest != nullptr) {
        // With a bound of 1024, an address holding 300 places loses its newest here without its
        // age being asked; one holding exactly 256 falls under the age rule below.
        room.waiter = busiest->newest;
        return room;
    }
    // No source exists when no request has a waiter, so the oldest request stands in. The second
    // try below matters when the busiest address is a late comer: at time 1000 with a least age of
    // 200, its request from 900 is too young, but the table's oldest from 700 may go.
    pending_request* const candidate =
        busiest != nullptr && busiest->oldest != nullptr ? busiest->oldest->request : oldest_;
    // Within the quarters, the oldest request is the likeliest to be old enough.
    if (age.old_enough(*candidate))
        room.request = candidate;
    else if (age.old_enough(*oldest_))
        room.request = oldest_;
    else
        room.refuse = true;
    return room;
}

void pending_table::clear() {
    while (newest_ != nullptr) take(newest_);
    // Changed once the table is empty: with entries still linked, lookups and unlinking would go
    // to other buckets than the ones they were put in.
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
