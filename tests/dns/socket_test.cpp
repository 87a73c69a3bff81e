// The socket code on real UDP sockets over loopback (ephemeral ports): datagrams received
// in batches and one at a time, handed out whole with their sender and local address;
// replies queued and sent together, in their order and from the address they are given;
// and the connected sockets forwarded queries leave from, with the log lines of their
// failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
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

#include "base/resource.h"
#include "conf/config.h"
#include "daemon/forwarder.h"
#include "dns/dns_message.h"
#include "dns/dns_socket.h"
#include "support/test_support.h"

namespace {

// The sockets below live in the test's own network namespace when it can have one, so
// that nothing they do reaches the machine's loopback.
struct private_net {
    private_net() : entered(enter_private_netns()) {}
    bool entered;
};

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

// A UDP socket on [::1] and an ephemeral port (0 when there is no IPv6 loopback).
class udp_socket6 {
public:
    udp_socket6() : fd_{socket(AF_INET6, SOCK_DGRAM, 0)} {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof addr;
        if (fd_.get() >= 0 && bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin6_port);
        timeval limit{5, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    int port() const { return port_; }
    bytes receive() const {
        bytes data(70000);
        const ssize_t got = recv(fd_.get(), data.data(), data.size(), 0);
        data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return data;
    }

private:
    unique_fd fd_;
    int port_ = 0;
};

// True when nothing is waiting on fd.
bool nothing_waiting(int fd) {
    char byte = 0;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bytes as_bytes(std::span<const std::uint8_t> b) { return bytes(b.begin(), b.end()); }

// query_a with its ID replaced by i.
bytes numbered_query(unsigned i) { return with_id(query_a, i); }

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
    void report_local_address(int fd) const {
        const int on = 1;
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    }

    private_net net;
    scratch_dir dir{"dns-socket"};
    udp_socket server, client;
    config_record saved{};
    std::string log_path;
};

// ---- udp_receiver ----------------------------------------------------------------------

TEST_F(DnsSocket, ReceiverTakesABatchInArrivalOrderWithSenderAndLocalAddress) {
    report_local_address(server.fd());
    udp_socket other;
    bytes long_query = query_a;
    long_query[11] = 1;  // an additional record that runs far past 512 bytes
    append(long_query, record_bytes(hex("00"), 16, bytes(680, 0x61)));
    client.send_to(server, query_a);
    other.send_to(server, query_ptr);
    client.send_to(server, long_query);
    client.send_to(server, hex("00 01 02"));  // too short for a message: still a datagram

    udp_receiver receiver;
    ASSERT_EQ(receiver.receive(server.fd()), 4);
    const bytes expected[] = {query_a, query_ptr, long_query, hex("00 01 02")};
    const int ports[] = {client.port(), other.port(), client.port(), client.port()};
    for (unsigned i = 0; i < 4; ++i) {
        const udp_datagram d = receiver[i];
        EXPECT_EQ(as_bytes(d.bytes), expected[i]) << i;  // whole, past 512 bytes as well
        EXPECT_EQ(d.src, net_address::ipv4(htonl(INADDR_LOOPBACK), ports[i])) << i;  // port in host order
        EXPECT_EQ(d.dst, net_address::ipv4(htonl(INADDR_LOOPBACK))) << i;
    }
    // Nothing more queued: 0 at once, and nothing logged.
    EXPECT_EQ(receiver.receive(server.fd()), 0);
    EXPECT_EQ(log(), "");

    // Without IP_PKTINFO the local address is unknown.
    client.send_to(client, query_a);
    ASSERT_EQ(receiver.receive(client.fd()), 1);
    EXPECT_EQ(as_bytes(receiver[0].bytes), query_a);
    EXPECT_FALSE(receiver[0].dst.is_set());
    EXPECT_EQ(receiver[0].src.port(), client.port());
}

TEST_F(DnsSocket, ReceiverCountOfBatchMeansMoreMayBeQueued) {
    // More than two batches: each datagram carries its number in the ID.
    constexpr unsigned count = 75;
    static_assert(udp_receiver::BATCH == 32);
    for (unsigned i = 0; i < count; ++i) client.send_to(server, numbered_query(i));
    udp_receiver receiver;
    unsigned next = 0;
    for (const int expected : {32, 32, 11, 0}) {
        ASSERT_EQ(receiver.receive(server.fd()), expected) << "after " << next;
        for (unsigned i = 0; i < static_cast<unsigned>(expected); ++i, ++next) {
            ASSERT_EQ(as_bytes(receiver[i].bytes), numbered_query(next)) << next;
        }
    }
    EXPECT_EQ(next, count);
    EXPECT_EQ(receiver.receive(server.fd()), 0);  // asked the socket again: still empty
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, ReceiverKeepsEachDatagramOfABatchApart) {
    // A short datagram behind a long one: each slot holds its own bytes, none shows the
    // rest of a larger one that came before.
    const bytes big(3000, 0x7A);
    client.send_to(server, big);
    client.send_to(server, query_a);
    udp_receiver receiver;
    ASSERT_EQ(receiver.receive(server.fd()), 2);
    EXPECT_EQ(as_bytes(receiver[0].bytes), big);
    EXPECT_EQ(as_bytes(receiver[1].bytes), query_a);

    // The next receive reuses the slots: a shorter datagram in the first one.
    client.send_to(server, query_ptr);
    ASSERT_EQ(receiver.receive(server.fd()), 1);
    EXPECT_EQ(as_bytes(receiver[0].bytes), query_ptr);
}

TEST_F(DnsSocket, FailedReceiveIsLogged) {
    udp_receiver receiver;
    EXPECT_EQ(receiver.receive(-1), -1);
    EXPECT_EQ(log_messages(), "dns_read_packet: recvfrom\n : Bad file descriptor\n");

    std::remove(log_path.c_str());
    std::uint8_t buffer[DNS_PACKET_SIZE];
    udp_datagram d{};
    EXPECT_EQ(udp_receive_one(-1, buffer, &d), -1);
    EXPECT_EQ(log_messages(), "dns_read_packet: recvfrom\n : Bad file descriptor\n");

    // Not a socket at all.
    std::remove(log_path.c_str());
    const unique_fd file{::open(log_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    ASSERT_GE(file.get(), 0);
    EXPECT_EQ(receiver.receive(file.get()), -1);
    EXPECT_EQ(log_messages(), "dns_read_packet: recvfrom\n : Socket operation on non-socket\n");
}

// ---- udp_receive_one -------------------------------------------------------------------

TEST_F(DnsSocket, ReceiveOneTakesWhatIsQueuedThenReportsEmpty) {
    std::vector<std::uint8_t> buffer(UDP_DATAGRAM_MAX);
    const udp_datagram untouched{{}, net_address::ipv4(1, 2), net_address::ipv4(3)};
    udp_datagram d = untouched;
    EXPECT_EQ(udp_receive_one(server.fd(), buffer, &d), 0);  // nothing queued: at once
    EXPECT_EQ(d.src, untouched.src);
    EXPECT_EQ(d.dst, untouched.dst);

    bytes long_answer = reply_a;
    long_answer[11] = 1;  // an additional record that takes it past 512 bytes
    append(long_answer, record_bytes(hex("00"), 16, bytes(600, 0x62)));
    client.send_to(server, long_answer);
    client.send_to(server, query_ptr);
    ASSERT_EQ(udp_receive_one(server.fd(), buffer, &d), 1);
    EXPECT_EQ(as_bytes(d.bytes), long_answer);
    EXPECT_EQ(d.bytes.data(), buffer.data());  // in the caller's buffer
    EXPECT_EQ(d.src, net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()));
    EXPECT_FALSE(d.dst.is_set());
    ASSERT_EQ(udp_receive_one(server.fd(), buffer, &d), 1);
    EXPECT_EQ(as_bytes(d.bytes), query_ptr);
    EXPECT_EQ(udp_receive_one(server.fd(), buffer, &d), 0);
    EXPECT_EQ(as_bytes(d.bytes), query_ptr);  // left as it was
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, ReceiveOneLeavesTheBatchOfAnotherSocketAlone) {
    // Two queries taken together on the server; then an answer on the client's socket;
    // the second query of the batch is still there, byte for byte.
    client.send_to(server, query_a);
    client.send_to(server, query_ptr);
    udp_receiver receiver;
    ASSERT_EQ(receiver.receive(server.fd()), 2);
    EXPECT_EQ(as_bytes(receiver[0].bytes), query_a);
    server.send_to(client, reply_a);
    std::vector<std::uint8_t> buffer(UDP_DATAGRAM_MAX);
    udp_datagram d{};
    ASSERT_EQ(udp_receive_one(client.fd(), buffer, &d), 1);
    EXPECT_EQ(as_bytes(d.bytes), reply_a);
    EXPECT_EQ(as_bytes(receiver[1].bytes), query_ptr);
    EXPECT_EQ(as_bytes(receiver[0].bytes), query_a);
}

// ---- udp_send_queue --------------------------------------------------------------------

TEST_F(DnsSocket, QueuedRepliesGoOutTogetherInTheirOrder) {
    std::vector<bytes> sent;
    udp_send_queue queue(server.fd());
    // 0-19 queued, 20 too long to queue (0-20 go out), 21-52 fill the queue, which goes
    // out when 53 comes; 53-79 wait for the flush.
    for (unsigned i = 0; i < 80; ++i) {
        bytes msg = numbered_query(i);
        if (i == 20) msg.resize(700, 0x61);
        sent.push_back(msg);
        queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), msg);
        if (i == 19) {
            EXPECT_EQ(queue.queued(), 20u);
            EXPECT_TRUE(nothing_waiting(client.fd()));  // nothing leaves before the flush
        }
        const unsigned expected_queued = i < 20 ? i + 1 : i == 20 ? 0 : i <= 52 ? i - 20 : i - 52;
        EXPECT_EQ(queue.queued(), expected_queued) << i;
    }
    for (std::size_t i = 0; i < 53; ++i) EXPECT_EQ(client.receive(), sent[i]) << i;
    EXPECT_TRUE(nothing_waiting(client.fd()));  // the rest is still queued
    EXPECT_EQ(queue.queued(), 27u);
    queue.flush();
    EXPECT_EQ(queue.queued(), 0u);
    int from_port = 0;
    for (std::size_t i = 53; i < 80; ++i) {
        EXPECT_EQ(client.receive(&from_port), sent[i]) << i;
        EXPECT_EQ(from_port, server.port()) << i;
    }
    EXPECT_TRUE(nothing_waiting(client.fd()));

    // A flush with nothing queued sends nothing; the queue is used again after a flush.
    queue.flush();
    EXPECT_TRUE(nothing_waiting(client.fd()));
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), query_ptr);
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), bytes{});  // an empty datagram is one too
    queue.flush();
    EXPECT_EQ(client.receive(), query_ptr);
    EXPECT_EQ(client.receive(), bytes{});
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, QueueCopiesWhatItIsGiven) {
    udp_send_queue queue(server.fd());
    bytes msg = query_a;
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), msg);
    bytes exactly_512(DNS_PACKET_SIZE, 0x33);
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), exactly_512);
    EXPECT_EQ(queue.queued(), 2u);  // 512 bytes still go into the queue
    std::fill(msg.begin(), msg.end(), 0);
    std::fill(exactly_512.begin(), exactly_512.end(), 0);
    queue.flush();
    EXPECT_EQ(client.receive(), query_a);
    EXPECT_EQ(client.receive(), bytes(DNS_PACKET_SIZE, 0x33));
}

TEST_F(DnsSocket, FailedSendIsLoggedAndTheRestStillGoes) {
    udp_send_queue queue(server.fd());
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), numbered_query(1));
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), 0), numbered_query(2));  // port 0: refused by the kernel
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), numbered_query(3));
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), 0), numbered_query(4));
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), numbered_query(5));
    EXPECT_EQ(log(), "");  // counted as sent until the flush
    queue.flush();
    EXPECT_EQ(client.receive(), numbered_query(1));
    EXPECT_EQ(client.receive(), numbered_query(3));
    EXPECT_EQ(client.receive(), numbered_query(5));
    EXPECT_TRUE(nothing_waiting(client.fd()));
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Invalid argument\n"
                              "dns_write_packet: sendto : Invalid argument\n");

    // A long datagram that fails is logged at once.
    std::remove(log_path.c_str());
    queue.send(net_address::ipv4(htonl(INADDR_LOOPBACK), 0), bytes(700, 0x61));
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Invalid argument\n");

    // On a descriptor that is no socket every datagram fails on its own.
    std::remove(log_path.c_str());
    udp_send_queue broken(-1);
    for (unsigned i = 0; i < 3; ++i) broken.send(net_address::ipv4(htonl(INADDR_LOOPBACK), client.port()), numbered_query(i));
    broken.flush();
    const std::string line = "dns_write_packet: sendto : Bad file descriptor\n";
    EXPECT_EQ(log_messages(), line + line + line);
    EXPECT_EQ(broken.queued(), 0u);
}

// A reply leaves from the local address its query was sent to, queued and at once alike:
// a client of a machine with several addresses drops a reply from another one.
TEST_F(DnsSocket, RepliesLeaveFromTheAddressTheQueryWasSentTo) {
    const unique_fd wild{bound_socket("0.0.0.0", 0)};
    ASSERT_GE(wild.get(), 0);
    report_local_address(wild.get());
    udp_receiver receiver;
    udp_send_queue queue(wild.get());
    struct row {
        const char* name;
        const char* to;  // the address the query is sent to
        std::size_t reply_size;
    };
    for (const row& r : {row{"queued, 127.0.0.2", "127.0.0.2", 33}, row{"queued, 127.0.0.3", "127.0.0.3", 512},
                         row{"at once, 127.0.0.2", "127.0.0.2", 700}, row{"queued, 127.0.0.1", "127.0.0.1", 49}}) {
        SCOPED_TRACE(r.name);
        const sockaddr_in to = address(r.to, port_of(wild.get()));
        ASSERT_EQ(sendto(client.fd(), query_a.data(), query_a.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(query_a.size()));
        ASSERT_EQ(receiver.receive(wild.get()), 1);
        const udp_datagram d = receiver[0];
        EXPECT_EQ(d.dst, net_address::ipv4(ipv4(r.to)));
        EXPECT_EQ(d.src.port(), client.port());
        const bytes reply(r.reply_size, 0x5A);
        queue.send(d.src, reply, d.dst);
        queue.flush();
        bytes data(1000);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = recvfrom(client.fd(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_EQ(got, static_cast<ssize_t>(r.reply_size));
        EXPECT_EQ(from.sin_addr.s_addr, ipv4(r.to));
        EXPECT_EQ(ntohs(from.sin_port), port_of(wild.get()));
    }
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, ConnectedSendAndLocalPort) {
    const unique_fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in peer = address("127.0.0.1", server.port());
    ASSERT_EQ(connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
    EXPECT_EQ(udp_send_connected(sock.get(), query_a), static_cast<int>(query_a.size()));
    int from_port = 0;
    EXPECT_EQ(server.receive(&from_port), query_a);
    EXPECT_EQ(udp_local_port(sock.get()), from_port);
    EXPECT_EQ(udp_local_port(server.fd()), server.port());
    EXPECT_EQ(log(), "");

    EXPECT_LT(udp_send_connected(-1, query_a), 0);
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Bad file descriptor\n");
    EXPECT_EQ(udp_local_port(-1), 0);

    // Not connected: nowhere to send to.
    std::remove(log_path.c_str());
    const unique_fd loose{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    EXPECT_LT(udp_send_connected(loose.get(), query_a), 0);
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Destination address required\n");
}

// ---- forwarder -------------------------------------------------------------------------

// The forwarding sockets the wait finds ready now, at most out.size(); never waits.
int ready_sockets(wait_set& waits, std::span<int> out) {
    std::vector<wait_event> events(out.size());
    const int got = waits.wait(0, events);
    for (int i = 0; i < got; ++i) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)].kind, wait_kind::forwarding);
        out[static_cast<std::size_t>(i)] = static_cast<int>(events[static_cast<std::size_t>(i)].id);
    }
    return got < 0 ? 0 : got;
}

TEST_F(DnsSocket, ForwardSocketIsBoundToARandomPortAndConnected) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start()) << log();
    fwd.attach(waits);
    unique_fd sock = fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port()));
    ASSERT_GE(sock.get(), 0) << log();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_NE(local.sin_port, 0);
    EXPECT_NE(ntohs(local.sin_port), 53);
    EXPECT_EQ(forwarder::local_port(sock), ntohs(local.sin_port));
    sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_EQ(getpeername(sock.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(peer.sin_port), server.port());
    EXPECT_NE(fcntl(sock.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, 0);

    // What is sent goes to the peer and comes from the socket's port.
    fwd.send(sock, query_a);
    int from_port = 0;
    EXPECT_EQ(server.receive(&from_port), query_a);
    EXPECT_EQ(from_port, ntohs(local.sin_port));

    // A datagram from any other source is never delivered; the peer's is, whole.
    int ready[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ready_sockets(waits, ready), 0);
    sockaddr_in to = local;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(client.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(reply_a.size()));
    EXPECT_EQ(ready_sockets(waits, ready), 0);
    udp_datagram d{};
    EXPECT_EQ(fwd.receive(sock.get(), &d), 0);
    bytes answer = reply_a;
    answer[11] = 1;
    append(answer, record_bytes(hex("00"), 16, bytes(1200, 0x62)));
    ASSERT_EQ(sendto(server.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(answer.size()));
    ASSERT_EQ(ready_sockets(waits, ready), 1);
    EXPECT_EQ(ready[0], sock.get());
    ASSERT_EQ(fwd.receive(sock.get(), &d), 1);
    EXPECT_EQ(as_bytes(d.bytes), answer);
    EXPECT_EQ(d.src, net_address::ipv4(htonl(INADDR_LOOPBACK), server.port()));
    EXPECT_EQ(fwd.receive(sock.get(), &d), 0);
    EXPECT_EQ(ready_sockets(waits, ready), 0);

    // A closed socket keeps its descriptor for the next query but loses its port, and
    // reports nothing any more.
    const int fd = sock.get();
    fwd.close(std::move(sock));
    EXPECT_FALSE(is_closed(fd));
    EXPECT_EQ(fwd.idle(), 1u);
    len = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_port, 0);
    EXPECT_EQ(ready_sockets(waits, ready), 0);
    fwd.drop_idle();
    EXPECT_TRUE(is_closed(fd));
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, ForwarderReportsOnlyTheReadySockets) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start());
    fwd.attach(waits);
    std::deque<unique_fd> socks;  // unique_fd stays where it is made
    for (int i = 0; i < 3; ++i) {
        socks.push_back(fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port())));
        ASSERT_GE(socks.back().get(), 0);
    }
    // Answers to the first and the last socket only.
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
        const sockaddr_in to = address("127.0.0.1", forwarder::local_port(socks[i]));
        ASSERT_EQ(sendto(server.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(reply_a.size()));
    }
    int ready[8];
    ASSERT_EQ(ready_sockets(waits, ready), 2);
    EXPECT_EQ(std::set<int>(ready, ready + 2), (std::set<int>{socks[0].get(), socks[2].get()}));
    // No more than there is room for.
    int one[1];
    EXPECT_EQ(ready_sockets(waits, one), 1);
    EXPECT_TRUE(one[0] == socks[0].get() || one[0] == socks[2].get());
}

TEST_F(DnsSocket, EveryForwardSocketHasAPortOfItsOwn) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start());
    fwd.attach(waits);
    std::deque<unique_fd> socks;
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) {
        socks.push_back(fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port())));
        ASSERT_GE(socks.back().get(), 0);
        ports.insert(forwarder::local_port(socks.back()));
    }
    EXPECT_EQ(ports.size(), socks.size());
    EXPECT_EQ(ports.count(0), 0u);
    EXPECT_EQ(ports.count(53), 0u);
}

TEST_F(DnsSocket, AKeptSocketGetsAFreshRandomPortAndNothingOfItsLastQuery) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start());
    fwd.attach(waits);
    const net_address upstream = net_address::ipv4(htonl(INADDR_LOOPBACK), server.port());
    unique_fd sock = fwd.open(upstream);
    ASSERT_GE(sock.get(), 0) << log();
    const int fd = sock.get();
    const int first_port = forwarder::local_port(sock);
    // Two answers are queued when the request ends (a late duplicate, a forgery).
    const sockaddr_in to = address("127.0.0.1", first_port);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(sendto(server.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(reply_a.size()));
    fwd.close(std::move(sock));
    // The port is closed at once: what is sent to it now reaches no socket.
    ASSERT_EQ(sendto(server.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(reply_a.size()));
    int ready[4];
    EXPECT_EQ(ready_sockets(waits, ready), 0);

    // The next query takes the same descriptor, still watched, from another port, with
    // nothing of the last one to read.
    sock = fwd.open(upstream);
    ASSERT_EQ(sock.get(), fd);
    EXPECT_EQ(fwd.counters().created, 1u);
    EXPECT_EQ(fwd.counters().reused, 1u);
    EXPECT_NE(forwarder::local_port(sock), 0);
    udp_datagram d{};
    EXPECT_EQ(fwd.receive(sock.get(), &d), 0);
    EXPECT_EQ(ready_sockets(waits, ready), 0);
    fwd.send(sock, query_a);
    int from_port = 0;
    EXPECT_EQ(server.receive(&from_port), query_a);
    EXPECT_EQ(from_port, forwarder::local_port(sock));
    const sockaddr_in now = address("127.0.0.1", from_port);
    ASSERT_EQ(sendto(server.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<const sockaddr*>(&now),
                     sizeof now),
              static_cast<ssize_t>(reply_a.size()));
    ASSERT_EQ(ready_sockets(waits, ready), 1);
    EXPECT_EQ(ready[0], fd);
    ASSERT_EQ(fwd.receive(sock.get(), &d), 1);
    EXPECT_EQ(as_bytes(d.bytes), reply_a);

    // Every use draws its port afresh: a port seen once says nothing of the next. (Two
    // draws may meet by chance; 200 of them from thousands of ports are nearly all apart.)
    std::set<int> ports;
    for (int i = 0; i < 200; ++i) {
        fwd.close(std::move(sock));
        sock = fwd.open(upstream);
        ASSERT_EQ(sock.get(), fd);
        ports.insert(forwarder::local_port(sock));
    }
    EXPECT_GE(ports.size(), 100u);
    EXPECT_EQ(ports.count(0), 0u);
    EXPECT_EQ(fwd.counters().created, 1u);
    EXPECT_EQ(log(), "");
}

TEST_F(DnsSocket, ASocketStillHoldingManyDatagramsIsClosedNotKept) {
    struct row {
        int queued;
        bool kept;
    };
    for (const row r : {row{0, true}, row{FORWARD_DRAIN_MAX, true}, row{FORWARD_DRAIN_MAX + 1, false},
                        row{100, false}}) {
        SCOPED_TRACE(r.queued);
        forwarder fwd;
        wait_set waits;
        ASSERT_TRUE(waits.start());
        fwd.attach(waits);
        unique_fd sock = fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port()));
        ASSERT_GE(sock.get(), 0);
        const int fd = sock.get();
        const sockaddr_in to = address("127.0.0.1", forwarder::local_port(sock));
        for (int i = 0; i < r.queued; ++i)
            ASSERT_EQ(sendto(server.fd(), reply_a.data(), reply_a.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof to),
                      static_cast<ssize_t>(reply_a.size()));
        fwd.close(std::move(sock));
        EXPECT_EQ(fwd.idle(), r.kept ? 1u : 0u);
        EXPECT_EQ(is_closed(fd), !r.kept);
        if (r.kept) {
            EXPECT_TRUE(nothing_waiting(fd));
        }
    }
}

TEST_F(DnsSocket, KeptSocketsAreBoundedAndThoseNoQueryTookAreClosedByTheTrim) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start());
    fwd.attach(waits);
    const net_address upstream = net_address::ipv4(htonl(INADDR_LOOPBACK), server.port());
    std::deque<unique_fd> socks;
    for (std::size_t i = 0; i < FORWARD_IDLE_MAX + 1; ++i) {
        socks.push_back(fwd.open(upstream));
        ASSERT_GE(socks.back().get(), 0);
    }
    const std::size_t before = open_descriptors();
    for (unique_fd& s : socks) fwd.close(std::move(s));
    EXPECT_EQ(fwd.idle(), FORWARD_IDLE_MAX);     // the one beyond is closed
    EXPECT_EQ(open_descriptors(), before - 1);
    socks.clear();
    // A trim closes what no query took since the one before: nothing yet at the first.
    fwd.trim();
    EXPECT_EQ(fwd.idle(), FORWARD_IDLE_MAX);
    // Three taken (and one given back) since: the others sat unused for a whole trim.
    for (int i = 0; i < 3; ++i) socks.push_back(fwd.open(upstream));
    fwd.close(std::move(socks.back()));
    socks.pop_back();
    fwd.trim();
    EXPECT_EQ(fwd.idle(), 1u);
    fwd.trim();
    EXPECT_EQ(fwd.idle(), 0u);
    EXPECT_EQ(open_descriptors(), before - FORWARD_IDLE_MAX - 1 + 2);
}

TEST_F(DnsSocket, KeptSocketsServeTheirOwnFamilyAndGiveWayWhenDescriptorsRunOut) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start());
    fwd.attach(waits);
    udp_socket6 server6;
    if (server6.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    const net_address to6 = net_address::ipv6(in6addr_loopback, server6.port());
    unique_fd six = fwd.open(to6);
    ASSERT_GE(six.get(), 0) << log();
    const int six_fd = six.get();
    fwd.close(std::move(six));
    ASSERT_EQ(fwd.idle(), 1u);
    // An IPv4 query does not take the IPv6 socket.
    unique_fd four = fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port()));
    ASSERT_GE(four.get(), 0);
    EXPECT_NE(four.get(), six_fd);
    EXPECT_EQ(fwd.idle(), 1u);
    fwd.close(std::move(four));
    // The IPv6 one comes back for IPv6, connected and from a port of its own.
    six = fwd.open(to6);
    ASSERT_EQ(six.get(), six_fd);
    fwd.send(six, query_a);
    EXPECT_EQ(server6.receive(), query_a);
    fwd.close(std::move(six));
    fwd.drop_idle();

    // No descriptor free: the kept IPv6 socket is closed for the IPv4 query's.
    six = fwd.open(to6);
    ASSERT_GE(six.get(), 0);
    fwd.close(std::move(six));
    ASSERT_EQ(fwd.idle(), 1u);
    // The failure that made it so is logged (to stderr: the log file needs a descriptor).
    config.debug_file[0] = '\0';
    config.daemon = 0;
    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    testing::internal::CaptureStderr();
    const int lowest_free = dup(0);
    if (lowest_free >= 0) close(lowest_free);
    rlimit low = saved_limit;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    const bool lowered = lowest_free >= 0 && setrlimit(RLIMIT_NOFILE, &low) == 0;
    four = lowered ? fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port())) : unique_fd{};
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lowered);
    EXPECT_GE(four.get(), 0);
    EXPECT_EQ(fwd.idle(), 0u);
    EXPECT_EQ(err, "[ " + std::to_string(getpid()) + " ]: Could not create forwarding socket : Too many open files\n");
}

TEST_F(DnsSocket, ForwardSocketFailuresAreLogged) {
    forwarder fwd;
    wait_set waits;
    ASSERT_TRUE(waits.start());
    fwd.attach(waits);

    // A failed send on a forwarding socket.
    const unique_fd none;
    fwd.send(none, query_a);
    EXPECT_EQ(log_messages(), "dns_write_packet: sendto : Bad file descriptor\n");
    EXPECT_EQ(forwarder::local_port(none), 0);

    // No route to the upstream: the socket is made but cannot be connected.
    if (net.entered) {
        std::remove(log_path.c_str());
        const std::size_t before = open_descriptors();
        const unique_fd unreachable = fwd.open(net_address::ipv4(ipv4("192.0.2.1"), 53));
        EXPECT_LT(unreachable.get(), 0);
        EXPECT_EQ(open_descriptors(), before);  // the socket that was made is closed again
        EXPECT_EQ(log_messages(), "Could not connect forwarding socket : Network is unreachable\n");
    }

    // No descriptor left for a socket. The line goes to stderr, which needs none.
    std::remove(log_path.c_str());
    config.debug_file[0] = '\0';
    config.daemon = 0;
    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    testing::internal::CaptureStderr();
    // Every descriptor below the limit is taken: the lowest free one becomes the limit.
    const int lowest_free = dup(0);
    if (lowest_free >= 0) close(lowest_free);
    rlimit low = saved_limit;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    const bool lowered = lowest_free >= 0 && setrlimit(RLIMIT_NOFILE, &low) == 0;
    const unique_fd no_descriptor = lowered ? fwd.open(net_address::ipv4(htonl(INADDR_LOOPBACK), server.port())) : unique_fd{};
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lowered);
    EXPECT_LT(no_descriptor.get(), 0);
    EXPECT_EQ(err, "[ " + std::to_string(getpid()) + " ]: Could not create forwarding socket : Too many open files\n");
}

}  // namespace
