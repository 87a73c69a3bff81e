// Reading an upstream answer as a whole datagram: does its question match the forwarded
// one, and which address does it give for the question's name. Names are compared label
// by label on the wire through the one name walker, never as dotted text, so no byte of
// a label can pass for a boundary between labels.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/text.h"
#include "dns/dns_name.h"
#include "dns/dns_message.h"
#include "dns/dns_rdata.h"
#include "dns/wire.h"

namespace {


struct counts {
    std::uint16_t qdcount;
    std::uint16_t ancount;
    bool ok;
};

counts header_counts(std::span<const std::uint8_t> message) {
    wire_reader in{message, 4};
    const std::uint16_t qd = in.u16();
    const std::uint16_t an = in.u16();
    in.skip(4);  // NSCOUNT, ARCOUNT: a message shorter than its header is malformed
    return {qd, an, in.ok()};
}

// The offset behind the question entry at pos (name, type, class), or -1.
int question_end(std::span<const std::uint8_t> message, int pos) {
    const int after_name = dns_name_end(message, pos);
    if (after_name < 0) return -1;
    wire_reader in{message, static_cast<std::size_t>(after_name)};
    in.skip(4);
    return in.ok() ? static_cast<int>(in.position()) : -1;
}

}  // namespace

bool dns_names_equal(std::span<const std::uint8_t> message_a, int pos_a, std::span<const std::uint8_t> message_b,
                     int pos_b) noexcept {
    dns_name_walker a{message_a, pos_a};
    dns_name_walker b{message_b, pos_b};
    std::span<const std::uint8_t> label_a, label_b;
    for (;;) {
        const bool more_a = a.next(&label_a);
        const bool more_b = b.next(&label_b);
        if (more_a != more_b) return false;  // one name is longer, or malformed
        if (!more_a) return a.end() >= 0 && b.end() >= 0;
        if (!ascii_iequal(label_a, label_b)) return false;
    }
}

int dns_question_matches(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer) {
    const counts q = header_counts(query);
    const counts a = header_counts(answer);
    if (!q.ok || !a.ok || q.qdcount != a.qdcount) return 0;
    if (q.qdcount == 0) return 1;
    if (!dns_names_equal(query, DNS_HEADER_SIZE, answer, DNS_HEADER_SIZE)) return 0;
    wire_reader qin{query, static_cast<std::size_t>(dns_name_end(query, DNS_HEADER_SIZE))};
    wire_reader ain{answer, static_cast<std::size_t>(dns_name_end(answer, DNS_HEADER_SIZE))};
    const std::uint16_t qtype = qin.u16(), qclass = qin.u16();
    const std::uint16_t atype = ain.u16(), aclass = ain.u16();
    if (!qin.ok() || !ain.ok()) return 0;
    return qtype == atype && qclass == aclass ? 1 : 0;
}

namespace {

// Walks the answer section of answer for the records of class IN of wanted_type owned by
// the question's name or reached from it through the CNAME records in their order, and
// the RRSIG records of the same owner covering wanted_type: f(is_signature, rdata,
// rdata offset, ttl) for each, in order, with ttl the smallest of the record's and the
// CNAMEs' followed before it. f returns false to stop. Returns 0 when the answer is
// malformed up to where the walk ended (or its question name has no text form), else 1.
template <class F>
int walk_answer(std::span<const std::uint8_t> answer, std::uint16_t wanted_type, const F& f) {
    const counts c = header_counts(answer);
    if (!c.ok || c.qdcount == 0) return 0;

    // The question's name is what an address would be cached under: a name whose text
    // form would read as another name must not get one.
    int at = dns_walk_name(answer, DNS_HEADER_SIZE, dns_label_has_text_form);
    if (at < 0) return 0;
    at = question_end(answer, DNS_HEADER_SIZE);
    for (int i = 1; i < c.qdcount && at >= 0; ++i) at = question_end(answer, at);
    if (at < 0) return 0;

    // The name the next record must be about: the question's, then each CNAME target in
    // turn. Records are read in order only: an A record before the CNAME that leads to
    // its owner is not taken.
    int current = DNS_HEADER_SIZE;
    std::uint32_t smallest = 0xFFFFFFFFu;
    for (int i = 0; i < c.ancount; ++i) {
        const int owner = at;
        const int after_owner = dns_name_end(answer, owner);
        if (after_owner < 0) return 0;
        wire_reader in{answer, static_cast<std::size_t>(after_owner)};
        const std::uint16_t type = in.u16();
        const std::uint16_t rclass = in.u16();
        const std::uint32_t record_ttl = in.u32();
        const std::uint16_t rdlength = in.u16();
        const std::size_t rdata_at = in.position();
        const std::span<const std::uint8_t> rdata = in.take_bytes(rdlength);
        if (!in.ok()) return 0;
        at = static_cast<int>(in.position());
        if (rclass != DNS_CLASS_IN) continue;

        if (type == DNS_TYPE_CNAME && wanted_type != DNS_TYPE_CNAME && dns_names_equal(answer, owner, answer, current)) {
            // The target is a name inside the record data (its pointers may lead out).
            const int target_end = dns_name_end(answer, static_cast<int>(rdata_at));
            if (target_end < 0 || static_cast<std::size_t>(target_end) > rdata_at + rdlength) return 0;
            current = static_cast<int>(rdata_at);
            smallest = std::min(smallest, record_ttl);
        } else if ((type == wanted_type ||
                    (type == DNS_TYPE_RRSIG && rdlength >= 2 && ((rdata[0] << 8) | rdata[1]) == wanted_type)) &&
                   dns_names_equal(answer, owner, answer, current)) {
            if (!f(type == DNS_TYPE_RRSIG && wanted_type != DNS_TYPE_RRSIG, rdata, rdata_at,
                   std::min(smallest, record_ttl)))
                return 1;
        }
    }
    return 1;
}

// The first address record of type (A or AAAA) with RDLENGTH size for the question's
// name or its CNAME chain, as text into ip, with the smallest TTL of the records that
// gave it into *ttl when given.
int answer_address_of(std::span<const std::uint8_t> answer, std::span<char> ip, std::uint32_t* ttl,
                      std::uint16_t wanted_type, std::uint16_t size) {
    if (!ip.empty()) ip[0] = '\0';
    int found = 0;
    const int ok = walk_answer(answer, wanted_type,
                               [&](bool signature, std::span<const std::uint8_t> rdata, std::size_t, std::uint32_t t) {
                                   if (signature || rdata.size() != size) return true;
                                   char text[INET6_ADDRSTRLEN];
                                   if (inet_ntop(wanted_type == DNS_TYPE_A ? AF_INET : AF_INET6, rdata.data(), text,
                                                 sizeof text) == nullptr ||
                                       !copy_text_exact(ip, text))
                                       return false;
                                   if (ttl != nullptr) *ttl = t;
                                   found = 1;
                                   return false;
                               });
    return ok == 1 ? found : 0;
}

}  // namespace

int dns_answer_address(std::span<const std::uint8_t> answer, std::span<char> ip, std::uint32_t* ttl) {
    return answer_address_of(answer, ip, ttl, DNS_TYPE_A, 4);
}

int dns_answer_address6(std::span<const std::uint8_t> answer, std::span<char> ip, std::uint32_t* ttl) {
    return answer_address_of(answer, ip, ttl, DNS_TYPE_AAAA, 16);
}

int dns_answer_rrset(std::span<const std::uint8_t> answer, std::uint16_t type, dns_answer_set* out) {
    out->count = 0;
    out->signatures = 0;
    out->over = false;
    out->ttl = 0xFFFFFFFFu;
    const int ok = walk_answer(answer, type,
                               [&](bool signature, std::span<const std::uint8_t> rdata, std::size_t at, std::uint32_t t) {
                                   if (out->count == DNS_ANSWER_SET_MAX) {
                                       out->over = true;
                                       return false;
                                   }
                                   out->records[out->count++] = {signature, rdata, at};
                                   if (signature) ++out->signatures;
                                   out->ttl = std::min(out->ttl, t);
                                   return true;
                               });
    if (ok != 1) out->count = out->signatures = 0;
    return ok == 1 && out->count > out->signatures ? 1 : 0;
}

int dns_answer_negative_soa(std::span<const std::uint8_t> answer, std::uint32_t* ttl, dns_soa_record* soa) {
    wire_reader head{answer, 4};
    const std::uint16_t qd = head.u16();
    const std::uint16_t an = head.u16();
    const std::uint16_t ns = head.u16();
    if (!head.ok() || qd == 0) return 0;
    int at = DNS_HEADER_SIZE;
    for (int i = 0; i < qd && at >= 0; ++i) at = question_end(answer, at);
    // Past the answer section: a negative answer may carry the CNAMEs that led to the name.
    for (int i = 0; i < an + ns && at >= 0; ++i) {
        const int owner = at;
        const int after_owner = dns_name_end(answer, at);
        if (after_owner < 0) return 0;
        wire_reader in{answer, static_cast<std::size_t>(after_owner)};
        const std::uint16_t type = in.u16();
        const std::uint16_t rclass = in.u16();
        const std::uint32_t record_ttl = in.u32();
        const std::uint16_t rdlength = in.u16();
        const std::size_t rdata_at = in.position();
        in.skip(rdlength);
        if (!in.ok()) return 0;
        at = static_cast<int>(in.position());
        if (i < an || type != DNS_TYPE_SOA || rclass != DNS_CLASS_IN) continue;
        // MNAME and RNAME, then serial, refresh, retry, expire, minimum: the last word.
        int p = dns_name_end(answer, static_cast<int>(rdata_at));
        if (p >= 0) p = dns_name_end(answer, p);
        if (p < 0 || static_cast<std::size_t>(p) + 20 != rdata_at + rdlength) return 0;
        wire_reader minimum{answer, static_cast<std::size_t>(p) + 16};
        const std::uint32_t least = minimum.u32();
        if (!minimum.ok()) return 0;
        *ttl = std::min(record_ttl, least);
        if (soa != nullptr) *soa = {owner, rdata_at, rdlength};
        return 1;
    }
    return 0;
}

int dns_answer_negative_ttl(std::span<const std::uint8_t> answer, std::uint32_t* ttl) {
    return dns_answer_negative_soa(answer, ttl, nullptr);
}
