// DNS messages: the decoded question of a received datagram, the two replies the daemon
// builds itself, and what is read from an upstream answer. Everything here works on
// bytes handed in by the caller; nothing touches a socket.
//
// Wire header (RFC 1035), 12 bytes, every word big-endian:
//
//      0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//     |                      ID                       |
//     |QR|  Opcode   |AA|TC|RD|RA|   Z    |   RCODE   |
//     |                    QDCOUNT                    |
//     |                    ANCOUNT                    |
//     |                    NSCOUNT                    |
//     |                    ARCOUNT                    |
//     +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//
// Integers in the records are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "dns/dns_address.h"
#include "dns/dns_edns.h"

inline constexpr int DNS_PACKET_SIZE = 512;   // bytes of a query that are decoded and kept
inline constexpr int DNS_HEADER_SIZE = 12;
inline constexpr int DNS_NAME_SIZE = 255;     // a cache entry's name, zero included
inline constexpr int DNS_IP_SIZE = 20;        // a cache entry's address text, zero included
inline constexpr int DNS_RR_NAME_SIZE = 256;  // dotted text of any name, zero included
inline constexpr int DNS_MAX_QUESTIONS = 5;   // questions checked per message
inline constexpr std::uint32_t REPLY_TTL = 10000;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_PTR = 12;
inline constexpr std::uint16_t DNS_TYPE_CNAME = 5;
inline constexpr std::uint16_t DNS_TYPE_AAAA = 28;
inline constexpr std::uint16_t DNS_TYPE_SOA = 6;
inline constexpr std::uint16_t DNS_CLASS_IN = 1;
inline constexpr std::uint16_t DNS_FLAG_QR = 0x8000;
inline constexpr std::uint16_t DNS_FLAG_TC = 0x0200;   // truncated
inline constexpr std::uint16_t DNS_OPCODE_MASK = 0x7800;
inline constexpr std::uint16_t DNS_FLAG_AD = 0x0020;   // authenticated data
inline constexpr std::uint16_t DNS_FLAG_RA = 0x0080;   // recursion available
inline constexpr std::uint16_t DNS_RCODE_MASK = 0x000F;
inline constexpr std::uint16_t DNS_RCODE_SERVFAIL = 2;

struct dns_header {
    std::uint16_t id;
    std::uint16_t flags;
    std::uint16_t qdcount;
    std::uint16_t ancount;
    std::uint16_t nscount;
    std::uint16_t arcount;
};

// What a datagram asks: its header and its first question. Plain, trivially copyable.
struct dns_question {
    dns_header header;
    std::uint16_t type;              // of the first question (0 when there is none)
    std::uint16_t qclass;
    char name[DNS_RR_NAME_SIZE];     // the first question's name, dotted, no trailing dot
                                     // ("" for the root or when there is no question)
    char address[DNS_RR_NAME_SIZE];  // PTR only: the name with its first four labels
                                     // reversed, a.b.c.d for d.c.b.a.in-addr.arpa (a name
                                     // with fewer than four dots as it is); "" otherwise
    dns_edns edns;                   // what the message's OPT record says ({}: none)
    std::uint32_t message_size;      // bytes of the whole message
};
static_assert(std::is_trivially_copyable_v<dns_question>);

// The cache key of a PTR question: its address text cut to DNS_IP_SIZE - 1 characters.
std::string_view dns_ptr_key(const dns_question& q, std::span<char, DNS_IP_SIZE> buffer) noexcept;
// True when name (dotted, no trailing dot) is ip6.arpa or lies under it (any letter case).
bool dns_is_ip6_ptr_name(std::string_view name) noexcept;
// The cache key of a PTR question under ip6.arpa: the canonical text (RFC 5952) of the
// address its 32 nibble labels give, into buffer. Empty for any other name
// (a label that is no single hexadecimal digit, too few or too many labels).
std::string_view dns_ptr6_key(const dns_question& q, std::span<char, DNS_IP6_TEXT_SIZE> buffer) noexcept;

// Decodes the header and the first question of message (only its first 512 bytes are
// read for them; the whole message for its OPT record, by dns_read_edns) into q, which is
// emptied first; q->message_size is the message's size. Prints "Lotsa answers\n" on stdout when the header
// decodes and gives ANCOUNT >= 2. Up to five questions are walked and must be well formed.
// Returns 0 when usable; -1 when the message is shorter than a header or a question is
// malformed; -2 when the first question's name holds a byte its text cannot carry (a zero
// byte or a dot inside a label): the header is decoded then, but name and address stay
// empty. Names are read by the one name walker (dns/dns_name.h). Allocates nothing.
int dns_decode_question(std::span<const std::uint8_t> message, dns_question* q);

// Writes dotted text (null: nothing to encode, -1) as length-prefixed labels into out; a trailing dot adds no empty
// label. Returns the bytes written (final zero included), or -1 when the text cannot be
// encoded (empty label, label over 63, encoding over 255 bytes, or out too small); on -1
// the content of out is unspecified but nothing past out.size() is written.
int dns_encode_name(const char* text, std::span<std::uint8_t> out);
// Writes h big-endian into the first 12 bytes of out (which must hold them).
void dns_encode_header(const dns_header& h, std::span<std::uint8_t> out);

// A reply built into a caller's 512-byte buffer: its first `length` bytes.
using dns_reply_buffer = std::span<std::uint8_t, DNS_PACKET_SIZE>;

// Builds into out the answer reply to query (the client's datagram, of which only the first
// 512 bytes count) decoded as q, from the cache's text: the address for an A question, the
// host name for a PTR question. The reply is the query cut right after its question
// section (NSCOUNT and ARCOUNT 0, any bytes behind the questions dropped) with QR and RA set, AD
// clear (nothing here is authenticated) and, for A and PTR, one record appended: C0 0C,
// type, class 1, TTL ttl (REPLY_TTL unless given), the data; then, when q.edns.present,
// nubrik's OPT record (ARCOUNT 1). A text that is no dotted quad gives no A record
// (ANCOUNT 0); for a AAAA question IPv6 text gives one AAAA record (RDLENGTH 16) and any
// other text none; any other question type gets none. Falls back to the error reply when the
// answer cannot be built: no room in 512 bytes, a PTR name the labels cannot carry, or a
// question section that the cut would break (every name in it is walked). Returns the
// reply's length.
std::size_t dns_build_answer_reply(std::span<const std::uint8_t> query, const dns_question& q,
                                   std::string_view found, dns_reply_buffer out, std::uint32_t ttl = REPLY_TTL);
// One record of a reply built from the cache: owned by the wire name owner (empty: the
// first question's name, written as a pointer to it), class IN.
struct dns_reply_record {
    std::span<const std::uint8_t> owner;
    std::uint16_t type;
    std::uint32_t ttl;
    std::span<const std::uint8_t> rdata;  // uncompressed
};
// Builds into out the reply to query (its first 512 bytes count) decoded as q from
// records: the query cut right after its question section with QR and RA set, AD clear,
// RCODE the low four bits of rcode, the answers, then the authority records, then
// nubrik's OPT record when q.edns.present (ARCOUNT 1). Returns its length; 0 when the
// question section would break or the records do not fit into out (512 bytes for a
// plain UDP reply, more for a client that takes more; out then unspecified: the caller
// answers otherwise).
std::size_t dns_build_records_reply(std::span<const std::uint8_t> query, const dns_question& q,
                                    std::span<const dns_reply_record> answers,
                                    std::span<const dns_reply_record> authority, std::uint16_t rcode,
                                    std::span<std::uint8_t> out);
// Builds into out the server-failure reply to query decoded as q (query: its first 512
// bytes at least, at least a header). For a query of at most 512 bytes without an OPT
// record, the query with QR and RA set, RCODE 2, AD clear, every other bit and byte as received;
// for any other, the header reply with RCODE 2 (header and question, nubrik's OPT record
// when the query had one). Returns its length.
std::size_t dns_build_error_reply(std::span<const std::uint8_t> query, const dns_question& q, dns_reply_buffer out);
// The same for a query given whole: its OPT record and size are read from query itself.
std::size_t dns_build_error_reply(std::span<const std::uint8_t> query, dns_reply_buffer out);
// Builds into out the daemon's own query: ID id, RD set, one question (name, type, class
// IN) and nubrik's OPT record (UDP size DNS_EDNS_UDP_SIZE, version 0, no DO bit), so that
// an answer larger than 512 bytes comes whole. Returns its length, 0 when the name cannot
// be encoded.
std::size_t dns_build_query(std::span<std::uint8_t, DNS_PACKET_SIZE> out, std::uint16_t id, const char* name,
                            std::uint16_t type);
// Builds into out a reply of header and question alone from message (a query, or an
// answer being truncated): its header with QR and RA set, AD clear, extra_flags added, RCODE the
// low four bits of rcode, ANCOUNT and NSCOUNT 0; its question section (QDCOUNT 0 and none
// when the section is malformed or does not fit); then, when edns.present, nubrik's OPT
// record with rcode's upper bits as its extended RCODE (ARCOUNT 1, else 0; the OPT is
// left out when it does not fit). Returns its length (0 when message has no header or
// out cannot hold one).
std::size_t dns_build_header_reply(std::span<const std::uint8_t> message, const dns_edns& edns, std::uint16_t rcode,
                                   std::uint16_t extra_flags, std::span<std::uint8_t> out);

// 1 when the answer's question section matches the query's: the same QDCOUNT and, when
// there is a question, the first one with the same name (A-Z compared without case),
// type and class. 0 otherwise, also when either message is malformed there.
int dns_question_matches(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer);
// The address an answer gives for its first question's name: the data of the first A
// record of class IN with RDLENGTH 4 whose owner is that name, or is reached from it
// through the answer's CNAME records in their order. Writes the dotted quad into ip and
// returns 1, with the smallest TTL of the records that gave it (the CNAMEs followed and
// the A record) into *ttl when given; returns 0 (ip empty) when there is none or the
// answer is malformed.
int dns_answer_address(std::span<const std::uint8_t> answer, std::span<char> ip, std::uint32_t* ttl = nullptr);
// The same for AAAA: the first AAAA record of class IN with RDLENGTH 16 for that name or
// its CNAME chain, written into ip as canonical text (RFC 5952).
int dns_answer_address6(std::span<const std::uint8_t> answer, std::span<char> ip, std::uint32_t* ttl = nullptr);

// Records of one RRset an answer gives that are read (the rest are left out).
inline constexpr int DNS_ANSWER_SET_MAX = 32;
// The records an answer gives for its question: where each one's RDATA lies in the message.
struct dns_answer_set {
    struct record {
        bool signature;                      // an RRSIG record covering the type
        std::span<const std::uint8_t> rdata;  // inside the message
        std::size_t offset;                  // of the RDATA in the message (for names it holds)
    };
    int count;
    int signatures;
    bool over;          // the answer holds more than DNS_ANSWER_SET_MAX of them
    std::uint32_t ttl;  // the smallest of the records' and the CNAMEs' that led to them
    record records[DNS_ANSWER_SET_MAX];
};
// The RRset of type an answer gives for its first question's name: every record of class
// IN of that type whose owner is the name or is reached from it through the answer's
// CNAME records in their order (the first DNS_ANSWER_SET_MAX, with the RRSIG records of
// that owner covering the type among them; out->over tells that there were more), into *out. Returns 1 when it holds at least
// one record of the type, 0 otherwise (also when the answer is malformed, out->count 0).
int dns_answer_rrset(std::span<const std::uint8_t> answer, std::uint16_t type, dns_answer_set* out);

// The TTL a negative answer (NXDOMAIN, or NOERROR without the records asked) may be kept
// by (RFC 2308): the smaller of the TTL and the MINIMUM of the first SOA record of class IN
// in its authority section, into *ttl. Returns 1 when there is such a record, else 0 (also
// for a malformed answer or SOA).
int dns_answer_negative_ttl(std::span<const std::uint8_t> answer, std::uint32_t* ttl);
// Where that SOA record lies in the answer: its owner name's offset, its RDATA's offset and length.
struct dns_soa_record {
    int owner;
    std::size_t rdata_at;
    std::size_t rdlength;
};
// The same, with where the SOA lies into *soa when given.
int dns_answer_negative_soa(std::span<const std::uint8_t> answer, std::uint32_t* ttl, dns_soa_record* soa);

// Decodes the name at offset pos of message into dotted text in out (no trailing dot, the
// root gives "", label bytes copied as they are), walked by dns_name_walker. Returns the
// offset just past the name's extent (its zero byte, or its first pointer), or -1 when
// the walker finds it malformed (a label or pointer past the message, a pointer into the
// 12-byte header, a pointer loop, a wire form over 255 octets) or the text would need
// more than out.size() - 1 characters. out is always terminated (empty on -1).
int dns_decode_name(std::span<const std::uint8_t> message, int pos, std::span<char> out);
// Turns L1.L2.L3.L4.rest into L4.L3.L2.L1 in place; text with fewer than four dots, or
// without a terminating zero inside the buffer, is left as it is.
void dns_reverse_ptr_name(std::span<char> text);
