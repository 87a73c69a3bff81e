// DNS messages: the request record, decoding of received datagrams, the two replies the
// daemon builds itself, and sending.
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
// All integers in the records are in host byte order, except src_addr (network order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

inline constexpr int DNS_PACKET_SIZE = 512;   // bytes of a datagram kept in the record
inline constexpr int DNS_HEADER_SIZE = 12;
inline constexpr int DNS_NAME_SIZE = 255;     // dns_request::name, zero included
inline constexpr int DNS_IP_SIZE = 20;        // dns_request::ip, zero included
inline constexpr int DNS_RR_NAME_SIZE = 256;  // dns_rr::name, zero included
inline constexpr int DNS_RDATA_SIZE = 256;
inline constexpr int DNS_MAX_ENTRIES = 5;     // questions and answers decoded per message
inline constexpr std::uint32_t REPLY_TTL = 10000;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_PTR = 12;
inline constexpr std::uint16_t DNS_TYPE_CNAME = 5;
inline constexpr std::uint16_t DNS_TYPE_AAAA = 28;
inline constexpr std::uint16_t DNS_CLASS_IN = 1;
inline constexpr std::uint16_t DNS_FLAG_QR = 0x8000;
inline constexpr std::uint16_t DNS_FLAG_AD = 0x0020;   // authenticated data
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

// One decoded question entry or resource record. For type PTR, name holds the reversed
// address text (a.b.c.d for d.c.b.a.in-addr.arpa). Questions fill name, type, rclass only.
struct dns_rr {
    char name[DNS_RR_NAME_SIZE];
    std::uint16_t type;
    std::uint16_t rclass;
    std::uint32_t ttl;
    std::uint16_t rdlength;                  // as the message gives it
    std::uint8_t rdata[DNS_RDATA_SIZE];      // first 256 bytes of the record data
};

// One received datagram and everything derived from it. Owns no heap memory: a copy is
// a plain copy of its bytes. `here` is an index into packet, meaningful only during one
// decoding or one reply construction.
struct dns_request {
    char name[DNS_NAME_SIZE];     // name the request is about, dotted, no trailing dot
    char ip[DNS_IP_SIZE];         // dotted-quad IPv4 text that goes with name
    std::int32_t age;             // idle passes spent on the pending list
    dns_header header;
    dns_rr question[DNS_MAX_ENTRIES];
    dns_rr answers[DNS_MAX_ENTRIES];
    std::uint32_t src_addr;       // sender's IPv4 address, network byte order
    std::int32_t src_port;        // sender's UDP port, host byte order
    std::uint32_t dst_addr;       // local address the datagram was sent to, network byte
                                  // order; replies leave from it (0: unknown, the kernel picks)
    std::uint8_t packet[DNS_PACKET_SIZE];
    std::int32_t packet_len;      // valid bytes in packet; -1 after a failed receive
    std::int32_t here;            // cursor index into packet
    dns_request* next;            // pending-list link
};
static_assert(std::is_trivially_copyable_v<dns_request>);

// Empties name, ip, the header and every entry (the state a decoding derives).
void dns_empty_decoded(dns_request* req);
// Empties the decoded state (all but age), then decodes the first packet_len (>= 12)
// bytes of req->packet: header, up to five questions and five answers, then name and ip.
// Returns 0 when usable, -1 when a question is malformed (a malformed answer is emptied
// and ends the answer decoding; the answers before it stay), -2 when the first question's
// name holds a byte its text cannot carry (a zero byte or a dot inside a label): the
// sections are decoded then, but name and ip stay empty. Names are read by the one name
// walker (dns/dns_name.h): pointers lead past the header, the wire form is at most 255
// octets. Names elsewhere (answers, PTR targets) are decoded as they are. Allocates
// nothing.
int dns_decode_request(dns_request* req);

// Writes dotted text as length-prefixed labels into out; a trailing dot adds no empty
// label. Returns the bytes written (final zero included), or -1 when the text cannot be
// encoded (empty label, label over 63, encoding over 255 bytes, or out too small); on -1
// the content of out is unspecified but nothing past out.size() is written.
int dns_encode_name(const char* text, std::span<std::uint8_t> out);
// Writes req->header big-endian into the first 12 bytes of req->packet.
void dns_encode_header(dns_request* req);
// Turns the decoded query in req into the answer reply from req->ip (A) or req->name
// (PTR) and sets packet_len. The reply is the query cut right after its question section
// (NSCOUNT and ARCOUNT 0, any bytes behind the questions dropped) with QR set, AD clear
// (nothing here is authenticated) and, for A and PTR, one record appended: C0 0C, type,
// class 1, TTL 10000, the data. An ip that is no dotted quad gives no record (ANCOUNT 0),
// as does any other question type. Falls back to the error reply when the answer cannot
// be built: no room in 512 bytes, a PTR name the labels cannot carry, or a question
// section that the cut would break (every name in it is walked). Allocates
// nothing and never writes past packet.
void dns_construct_reply(dns_request* req);
// Turns the decoded query in req into the server-failure reply: QR set, RCODE 2, AD
// clear, every other bit and byte as received; packet_len unchanged.
void dns_construct_error_reply(dns_request* req);
// 1 when the answer's question section matches the query's: the same QDCOUNT and, when
// there is a question, the first one with the same name (A-Z compared without case),
// type and class. 0 otherwise, also when either message is malformed there.
int dns_question_matches(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer);
// The address an answer gives for its first question's name: the data of the first A
// record of class IN with RDLENGTH 4 whose owner is that name, or is reached from it
// through the answer's CNAME records in their order. Writes the dotted quad into ip and
// returns 1; returns 0 (ip empty) when there is none or the answer is malformed.
int dns_answer_address(std::span<const std::uint8_t> answer, std::span<char> ip);

// Steps of the decoding, in calling order; dns_decode_request is built from them and the
// tests exercise them one by one.

// Reads the header at req->here (then 12 bytes on), prints "Lotsa answers\n" on stdout
// when ANCOUNT >= 2, then up to five questions and up to five answers. rdata_at[i] receives
// the packet offset of answers[i]'s RDATA (-1 when not decoded). Returns 0, or -1 when the
// header or a question is malformed; a malformed answer is emptied and ends the answers.
int dns_decode_sections(dns_request* req, std::span<std::int32_t, DNS_MAX_ENTRIES> rdata_at);
// Decodes one question entry (question = true: name, type, class) or one resource record
// (also TTL, RDLENGTH, at most 256 bytes of RDATA) at req->here within packet_len, moves
// here past it and reverses a PTR entry's name. Returns the packet offset just past the
// fixed fields (where a record's RDATA starts), or -1 when the entry runs past the
// message or its name is malformed; entry is then emptied and here is unspecified.
int dns_decode_rr(dns_request* req, dns_rr* entry, bool question);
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
