// The socket code on real UDP sockets over loopback (ephemeral ports): receiving into a
// record with the whole datagram handed out, sending replies and batches, and the
// connected sockets forwarded queries leave from, with the log lines of their failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "conf/config.h"
#include "base/resource.h"
#include "dns/dns_message.h"
#include "dns/dns_socket.h"
#include "support/test_support.h"

namespace {

class udp_socket {
public:
    udp_socket() : fd_{socket(AF_INET, SOCK_DGRAM, 0)} {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            socklen_t len = sizeof addr;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
        // A receive that would wait means the datagram never came: fail instead of hanging.
        timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~udp_socket() {
        if (fd_ >= 0) close(fd_);
    }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }  // host order

    void send_to(const udp_socket& to, const bytes& data) const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(to.port()));
        ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(data.size()));
    }
    bytes receive(int* from_port = nullptr) const {
        bytes data(70000);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        if (from_port) *from_port = ntohs(from.sin_port);
        return data;
    }

private:
    int fd_;
    int port_ = 0;
};

class DnsSocket : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(server.fd(), 0);
        ASSERT_GE(client.fd(), 0);
        saved = config;
        log_path = (dir / "debug.log").string();
        std::snprintf(config.debug_file, sizeof config.debug_file, "%s", log_path.c_str());
        config.daemon = 1;  // the file only, no echo on stderr
    }
    void TearDown() override { config = saved; }
    std::string log() const { return slurp(log_path); }
    // The log with the "[ pid ]: " prefix of each line taken out.
    std::string log_messages() const {
        const std::string prefix = "[ " + std::to_string(getpid()) + " ]: ";
        std::string text = log();
        for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) text.erase(at, prefix.size());
        return text;
    }

    scratch_dir dir{"dns-socket"};
    udp_socket server, client;
    config_record saved{};
    std::string log_path;
    dns_request req = stale_request({});
    std::span<const std::uint8_t> whole;
};

TEST_F(DnsSocket, ReadsAQueryWithItsSender) {
    req.age = 7;
    client.send_to(server, query_a);
    ASSERT_EQ(dns_read_packet(server.fd(), &req, &whole), 0);
    EXPECT_EQ(req.packet_len, 33);
    EXPECT_EQ(std::memcmp(req.packet, query_a.data(), query_a.size()), 0);
    EXPECT_EQ(req.src_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(req.src_port, client.port());  // host order
    EXPECT_EQ(req.age, 0);
    EXPECT_STREQ(req.name, "ftp.example.com");
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(bytes(whole.begin(), whole.end()), query_a);
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, LongDatagramIsKeptWholeAndDecodedFrom512Bytes) {
    bytes msg = query_a;
    msg[11] = 1;  // an additional record that runs far past 512 bytes
    bytes big = record_bytes(hex("00"), 16, bytes(680, 0x61));
    append(msg, big);
    ASSERT_GT(msg.size(), 700u);
    client.send_to(server, msg);
    ASSERT_EQ(dns_read_packet(server.fd(), &req, &whole), 0);
    EXPECT_EQ(req.packet_len, DNS_PACKET_SIZE);
    EXPECT_EQ(std::memcmp(req.packet, msg.data(), DNS_PACKET_SIZE), 0);
    EXPECT_STREQ(req.name, "ftp.example.com");
    EXPECT_EQ(bytes(whole.begin(), whole.end()), msg);

    // And it can be sent on whole, byte for byte.
    EXPECT_EQ(dns_write_datagram(server.fd(), htonl(INADDR_LOOPBACK), client.port(), whole),
              static_cast<int>(msg.size()));
    EXPECT_EQ(client.receive(), msg);
}

TEST_F(DnsSocket, ShortDatagramIsLoggedWithTheSender) {
    client.send_to(server, hex("00 01 02 03 04"));
    EXPECT_EQ(dns_read_packet(server.fd(), &req), -1);
    EXPECT_EQ(req.packet_len, 5);
    EXPECT_EQ(req.src_port, client.port());
    EXPECT_EQ(log_messages(), "dns_read_packet: packet from '127.0.0.1' to short to be dns packet");
}

TEST_F(DnsSocket, MalformedQuestionIsLoggedAndDropped) {
    client.send_to(server, bytes(query_a.begin(), query_a.begin() + 20));
    EXPECT_EQ(dns_read_packet(server.fd(), &req), -1);
    EXPECT_EQ(log_messages(), "dns_read_packet: malformed packet from '127.0.0.1'\n");
    EXPECT_STREQ(req.name, "");
}

TEST_F(DnsSocket, FailedReceiveIsLogged) {
    client.send_to(server, query_a);
    ASSERT_EQ(dns_read_packet(server.fd(), &req), 0);
    ASSERT_STREQ(req.name, "ftp.example.com");
    whole = query_a;
    EXPECT_EQ(dns_read_packet(-1, &req, &whole), -1);
    EXPECT_EQ(req.packet_len, -1);
    EXPECT_STREQ(req.name, "");  // emptied before the receive
    EXPECT_EQ(req.header.qdcount, 0);
    EXPECT_TRUE(whole.empty());
    EXPECT_EQ(log_messages(), "dns_read_packet: recvfrom\n : Bad file descriptor\n");
}

TEST_F(DnsSocket, EachReadStartsFromAnEmptyRecord) {
    bytes answer = query_ptr;
    answer[2] = 0x81;
    answer[7] = 1;
    append(answer, record_bytes(hex("C0 0C"), DNS_TYPE_PTR, wire_name("host.lan")));
    client.send_to(server, answer);
    ASSERT_EQ(dns_read_packet(server.fd(), &req), 0);
    ASSERT_STREQ(req.name, "host.lan");
    client.send_to(server, query_a);
    ASSERT_EQ(dns_read_packet(server.fd(), &req), 0);
    EXPECT_STREQ(req.ip, "");
    EXPECT_EQ(req.answers[0].type, 0);
    EXPECT_STREQ(req.answers[0].name, "");
}

TEST_F(DnsSocket, WritesTheReplyToTheSender) {
    client.send_to(server, query_a);
    ASSERT_EQ(dns_read_packet(server.fd(), &req), 0);
    std::strcpy(req.ip, "10.0.0.1");
    dns_construct_reply(&req);
    EXPECT_EQ(dns_write_packet(server.fd(), req.src_addr, req.src_port, &req), 49);
    int from_port = 0;
    EXPECT_EQ(client.receive(&from_port), reply_a);
    EXPECT_EQ(from_port, server.port());
}

TEST_F(DnsSocket, WriteSendsExactlyPacketLenBytes) {
    req = stale_request(query_ptr);
    req.packet_len = 20;
    req.dst_addr = 0;  // not received: the kernel picks the source address
    EXPECT_EQ(dns_write_packet(server.fd(), htonl(INADDR_LOOPBACK), client.port(), &req), 20);
    EXPECT_EQ(client.receive(), bytes(query_ptr.begin(), query_ptr.begin() + 20));
}

TEST_F(DnsSocket, FailedSendIsLogged) {
    req = stale_request(query_a);
    EXPECT_LT(dns_write_packet(-1, htonl(INADDR_LOOPBACK), client.port(), &req), 0);
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Bad file descriptor\n");

    std::remove(log_path.c_str());
    req.packet_len = -1;  // what a failed receive leaves: nothing is sent
    EXPECT_LT(dns_write_packet(server.fd(), htonl(INADDR_LOOPBACK), client.port(), &req), 0);
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Invalid argument\n");
}

TEST_F(DnsSocket, ReadWithoutWaitingTakesWhatIsQueuedThenReportsEmpty) {
    client.send_to(server, query_a);
    client.send_to(server, query_ptr);
    // Loopback delivers at once; the queue holds both before the first read.
    ASSERT_EQ(dns_read_packet(server.fd(), &req), 0);
    EXPECT_STREQ(req.name, "ftp.example.com");
    req.age = 3;
    ASSERT_EQ(dns_read_packet_nowait(server.fd(), &req, &whole), 0);
    EXPECT_EQ(bytes(whole.begin(), whole.end()), query_ptr);
    EXPECT_EQ(std::memcmp(req.packet, query_ptr.data(), query_ptr.size()), 0);
    EXPECT_EQ(req.packet_len, static_cast<std::int32_t>(query_ptr.size()));
    EXPECT_STREQ(req.name, "");  // emptied like any receive: nothing of the A query is left
    EXPECT_EQ(req.question[0].type, DNS_TYPE_PTR);
    EXPECT_EQ(req.age, 0);
    EXPECT_EQ(req.src_port, client.port());

    // Nothing more queued: 1, at once, and the record stays as it was.
    const dns_request before = req;
    EXPECT_EQ(dns_read_packet_nowait(server.fd(), &req, &whole), 1);
    EXPECT_EQ(std::memcmp(&req, &before, sizeof req), 0);
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, ReadWithoutWaitingLogsAFailedReceive) {
    EXPECT_EQ(dns_read_packet_nowait(-1, &req), -1);
    EXPECT_EQ(req.packet_len, -1);
    EXPECT_EQ(log_messages(), "dns_read_packet: recvfrom\n : Bad file descriptor\n");
}

TEST_F(DnsSocket, ReadWithoutWaitingHandsOutManyInArrivalOrder) {
    // More than one batch of the receive: each datagram carries its number in the ID.
    constexpr int count = 75;
    for (int i = 0; i < count; ++i) {
        bytes query = query_a;
        query[0] = static_cast<std::uint8_t>(i >> 8);
        query[1] = static_cast<std::uint8_t>(i);
        client.send_to(server, query);
    }
    for (int i = 0; i < count; ++i) {
        // Every third one through the waiting receive: it hands out what is taken already first.
        const int result = i % 3 == 2 ? dns_read_packet(server.fd(), &req, &whole)
                                      : dns_read_packet_nowait(server.fd(), &req, &whole);
        ASSERT_EQ(result, 0) << i;
        EXPECT_EQ(req.header.id, i);
        EXPECT_STREQ(req.name, "ftp.example.com");
        ASSERT_EQ(whole.size(), query_a.size());
        EXPECT_EQ(whole[1], static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(dns_read_packet_nowait(server.fd(), &req), 1);
    EXPECT_EQ(dns_read_packet_nowait(server.fd(), &req), 1);  // asked the socket again: still empty
    EXPECT_EQ(log(), "");
}

// True when nothing is waiting on fd.
bool nothing_waiting(int fd) {
    char byte = 0;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(DnsSocket, BatchedSendsGoOutTogetherInTheirOrder) {
    config.debug_file[0] = '\0';  // batching only while no log line could show a failure
    std::vector<bytes> sent;
    dns_send_batch_begin(server.fd());
    // 0-19 queued, 20 too long to queue (0-20 go out), 21-52 fill the queue, which goes
    // out when 53 comes; 53-79 wait for the end.
    for (int i = 0; i < 80; ++i) {
        bytes msg = query_a;
        msg[1] = static_cast<std::uint8_t>(i);
        if (i == 20) msg.resize(700, 0x61);
        sent.push_back(msg);
        EXPECT_EQ(dns_write_datagram(server.fd(), htonl(INADDR_LOOPBACK), client.port(), msg),
                  static_cast<int>(msg.size()));
    }
    for (int i = 0; i < 53; ++i) EXPECT_EQ(client.receive(), sent[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(nothing_waiting(client.fd()));  // the rest is still queued
    dns_send_batch_end();
    for (int i = 53; i < 80; ++i) EXPECT_EQ(client.receive(), sent[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(nothing_waiting(client.fd()));

    // After the end every datagram goes out at once again.
    EXPECT_EQ(dns_write_datagram(server.fd(), htonl(INADDR_LOOPBACK), client.port(), query_a),
              static_cast<int>(query_a.size()));
    EXPECT_EQ(client.receive(), query_a);
}

TEST_F(DnsSocket, NoBatchingWhileTheLogHasADestination) {
    dns_send_batch_begin(server.fd());
    req = stale_request(query_a);
    req.dst_addr = 0;
    EXPECT_EQ(dns_write_packet(server.fd(), htonl(INADDR_LOOPBACK), client.port(), &req),
              static_cast<int>(query_a.size()));
    EXPECT_EQ(client.receive(), query_a);  // there already, before the end of the batch
    // A failure is logged right where it happens.
    EXPECT_LT(dns_write_datagram(server.fd(), htonl(INADDR_LOOPBACK), 0, query_a), 0);
    EXPECT_NE(log_messages().find("dns_write_packet: sendto : "), std::string::npos);
    dns_send_batch_end();
}

TEST_F(DnsSocket, NameWithoutATextFormIsLoggedAndDropped) {
    // www.bank.example<NUL>.attacker.example: a NUL inside the first label; then a dot.
    struct Case {
        const char* name;
        bytes labels;
    };
    const Case cases[] = {
        {"NUL inside a label", hex("11 77 77 77 2E 62 61 6E 6B 2E 65 78 61 6D 70 6C 65 00 08 61 74 74 61 63 6B 65 72 00")},
        {"dot inside a label", hex("05 61 2E 62 2E 63 04 74 65 73 74 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(log_path.c_str());
        bytes msg = header(0x0100, 1, 0);
        append(msg, c.labels);
        append16(msg, DNS_TYPE_A);
        append16(msg, DNS_CLASS_IN);
        client.send_to(server, msg);
        EXPECT_EQ(dns_read_packet(server.fd(), &req, &whole), -1);
        EXPECT_EQ(log_messages(), "dns_read_packet: name with a NUL or a dot inside a label from '127.0.0.1'\n");
        EXPECT_STREQ(req.name, "");
    }
}

TEST_F(DnsSocket, ReadAnswerNeverWaitsAndHandsOutTheWholeDatagram) {
    // Nothing queued: 1 at once, nothing logged, the record as it was.
    req = stale_request(query_a);
    const dns_request before = req;
    EXPECT_EQ(dns_read_answer(server.fd(), &req, &whole), 1);
    EXPECT_EQ(std::memcmp(&req, &before, sizeof req), 0);

    bytes answer = reply_a;
    answer[11] = 1;  // an additional record that takes it past 512 bytes
    append(answer, record_bytes(hex("00"), 16, bytes(600, 0x62)));
    client.send_to(server, answer);
    ASSERT_EQ(dns_read_answer(server.fd(), &req, &whole), 0);
    EXPECT_EQ(bytes(whole.begin(), whole.end()), answer);
    EXPECT_EQ(req.packet_len, DNS_PACKET_SIZE);
    EXPECT_EQ(req.header.flags, 0x8100);
    EXPECT_EQ(req.src_port, client.port());
    EXPECT_STREQ(req.name, "ftp.example.com");
    EXPECT_EQ(dns_read_answer(server.fd(), &req, &whole), 1);

    // Whatever cannot be read is only "not the answer", with the sender's port.
    client.send_to(server, hex("00 01 02"));
    EXPECT_EQ(dns_read_answer(server.fd(), &req, &whole), -1);
    client.send_to(server, hex("00 01 81 00 00 01 00 00 00 00 00 00 03 66 74"));
    EXPECT_EQ(dns_read_answer(server.fd(), &req, &whole), -1);
    const std::string line = "Dropping answer from 127.0.0.1 port " + std::to_string(client.port()) + ": malformed\n";
    EXPECT_EQ(log_messages(), line + line);
}

TEST_F(DnsSocket, ReadAnswerLeavesTheBatchOfAnotherSocketAlone) {
    // Two queries queued on the server; the first taken through a batch, then an answer on
    // the client's socket, then the second query still comes out of the batch in order.
    client.send_to(server, query_a);
    client.send_to(server, query_ptr);
    ASSERT_EQ(dns_read_packet_nowait(server.fd(), &req, &whole), 0);
    EXPECT_EQ(req.header.id, 0x2A);
    server.send_to(client, reply_a);
    ASSERT_EQ(dns_read_answer(client.fd(), &req, &whole), 0);
    EXPECT_EQ(bytes(whole.begin(), whole.end()), reply_a);
    ASSERT_EQ(dns_read_packet_nowait(server.fd(), &req, &whole), 0);
    EXPECT_EQ(req.header.id, 0x2B);
    EXPECT_EQ(bytes(whole.begin(), whole.end()), query_ptr);
}

TEST_F(DnsSocket, ForwardSocketIsBoundToARandomPortAndConnected) {
    const unique_fd sock{dns_open_forward_socket(htonl(INADDR_LOOPBACK), server.port())};
    ASSERT_GE(sock.get(), 0) << log();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_NE(local.sin_port, 0);
    EXPECT_NE(ntohs(local.sin_port), 53);
    EXPECT_EQ(dns_local_port(sock.get()), ntohs(local.sin_port));
    sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_EQ(getpeername(sock.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(peer.sin_port), server.port());
    EXPECT_NE(fcntl(sock.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, 0);

    // What is sent goes to the peer and comes from the socket's port.
    EXPECT_EQ(dns_send_connected(sock.get(), query_a), static_cast<int>(query_a.size()));
    int from_port = 0;
    EXPECT_EQ(server.receive(&from_port), query_a);
    EXPECT_EQ(from_port, ntohs(local.sin_port));

    // A datagram from any other source is never delivered; the peer's is.
    sockaddr_in to = local;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(client.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(reply_a.size()));
    EXPECT_EQ(dns_read_answer(sock.get(), &req, &whole), 1);
    ASSERT_EQ(sendto(server.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(reply_a.size()));
    ASSERT_EQ(dns_read_answer(sock.get(), &req, &whole), 0);
    EXPECT_EQ(bytes(whole.begin(), whole.end()), reply_a);
    EXPECT_EQ(req.src_port, server.port());
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, EveryForwardSocketHasAPortOfItsOwn) {
    std::deque<unique_fd> socks;  // unique_fd stays where it is made
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) {
        socks.emplace_back(dns_open_forward_socket(htonl(INADDR_LOOPBACK), server.port()));
        ASSERT_GE(socks.back().get(), 0);
        ports.insert(dns_local_port(socks.back().get()));
    }
    EXPECT_EQ(ports.size(), socks.size());
    EXPECT_EQ(ports.count(0), 0u);
    EXPECT_EQ(ports.count(53), 0u);
}

TEST_F(DnsSocket, ForwardSocketFailuresAreLogged) {
    EXPECT_LT(dns_send_connected(-1, query_a), 0);
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Bad file descriptor\n");
    EXPECT_EQ(dns_local_port(-1), 0);
}

}  // namespace

// A reply leaves from the local address its query was sent to, sent at once and batched
// alike: a client of a machine with several addresses drops a reply from another one.
TEST_F(DnsSocket, RepliesLeaveFromTheAddressTheQueryWasSentTo) {
    const unique_fd wild{bound_socket("0.0.0.0", 0)};
    ASSERT_GE(wild.get(), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(wild.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    const sockaddr_in second = address("127.0.0.2", port_of(wild.get()));
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "at once");
        ASSERT_EQ(sendto(client.fd(), query_a.data(), query_a.size(), 0, reinterpret_cast<const sockaddr*>(&second),
                         sizeof second),
                  static_cast<ssize_t>(query_a.size()));
        ASSERT_EQ(dns_read_packet(wild.get(), &req, &whole), 0);
        EXPECT_EQ(req.dst_addr, ipv4("127.0.0.2"));
        if (batched) {
            config.debug_file[0] = '\0';
            dns_send_batch_begin(wild.get());
        }
        EXPECT_EQ(dns_write_packet(wild.get(), req.src_addr, req.src_port, &req), 33);
        if (batched) dns_send_batch_end();
        bytes data(600);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = recvfrom(client.fd(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_EQ(got, 33);
        EXPECT_EQ(from.sin_addr.s_addr, ipv4("127.0.0.2"));
        EXPECT_EQ(ntohs(from.sin_port), port_of(wild.get()));
    }
}
