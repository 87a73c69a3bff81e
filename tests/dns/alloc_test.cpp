// Decoding and reply construction work in the caller's buffers: counted through a
// replacement of the global operator new for this test program, neither allocates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(Allocation, DecodingAndRepliesAllocateNothing) {
    bytes with_answers = query_a;
    with_answers[7] = 2;
    append(with_answers, record_bytes(hex("C0 0C"), 5, wire_name("alias.lan")));
    append(with_answers, record_bytes(hex("C0 0C"), DNS_TYPE_A, hex("0A 00 00 01")));
    bytes ptr_answer = query_ptr;
    ptr_answer[7] = 1;
    append(ptr_answer, record_bytes(hex("C0 0C"), DNS_TYPE_PTR, wire_name("host.lan")));
    bytes with_opt = query_a;
    with_opt[11] = 1;
    append(with_opt, opt_record);
    bytes long_query = query_a;
    long_query[11] = 1;
    append(long_query, record_bytes(hex("00"), 16, bytes(600, 0x61)));
    const bytes messages[] = {query_a,  query_ptr, with_answers, ptr_answer, with_opt, long_query,
                              bytes(query_a.begin(), query_a.begin() + 20)};

    // Built before counting: the messages and the outputs are the test's own allocations.
    static dns_question q;
    static std::uint8_t reply[DNS_PACKET_SIZE], error[DNS_PACKET_SIZE];
    testing::internal::CaptureStdout();  // "Lotsa answers"
    for (const bytes& msg : messages) {
        const std::size_t before = allocations;
        const int rc = dns_decode_question(msg, &q);
        char key[DNS_IP_SIZE];
        dns_ptr_key(q, key);
        const std::size_t answer_len = dns_build_answer_reply(msg, q, q.type == DNS_TYPE_PTR ? "host.lan" : "10.0.0.2", reply);
        const std::size_t error_len = dns_build_error_reply(msg, error);
        char text[DNS_RR_NAME_SIZE];
        dns_decode_name(msg, DNS_HEADER_SIZE, text);
        std::uint8_t wire[DNS_RR_NAME_SIZE];
        dns_encode_name("ftp.example.com", wire);
        const std::size_t during = allocations - before;
        EXPECT_EQ(during, 0u) << "message of " << msg.size() << " bytes, decode result " << rc;
        // The work was done: each reply has at least the header of its query.
        EXPECT_GE(answer_len, std::min<std::size_t>(msg.size(), DNS_HEADER_SIZE));
        EXPECT_GE(error_len, std::min<std::size_t>(msg.size(), DNS_HEADER_SIZE));
    }
    testing::internal::GetCapturedStdout();
    // The counter itself works: a std::string of this size is on the heap.
    const std::size_t before = allocations;
    const std::string long_text(200, 'x');
    EXPECT_GT(allocations, before);
    EXPECT_EQ(long_text.size(), 200u);
}

}  // namespace
