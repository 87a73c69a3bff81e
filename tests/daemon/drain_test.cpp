// The request loop of the real binary under a burst: with no debug log destination it
// takes queued datagrams together and sends their replies and forwards together. Every
// query must still get its reply, in the order of arrival, every forward must go upstream
// byte for byte in that order, and every relayed answer must reach its client and the cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace test_support;
using bytes = std::vector<std::uint8_t>;

bytes query_for(unsigned id, const std::string& name) {
    bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    for (std::uint8_t b : {0, 1, 0, 1}) q.push_back(b);  // type A, class IN
    return q;
}

// The upstream's answer to q: the question with one A record for 198.18.x.y.
bytes answer_to(const bytes& q, std::uint8_t x, std::uint8_t y) {
    bytes a = q;
    a[2] = 0x81;
    a[3] = 0x80;
    a[7] = 1;  // ANCOUNT
    for (std::uint8_t b : {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18}) a.push_back(b);
    a.push_back(x);
    a.push_back(y);
    return a;
}

unsigned id_of(const bytes& b) { return b.size() >= 2 ? static_cast<unsigned>(b[0] << 8 | b[1]) : 0x10000; }

sockaddr_in loopback(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int bound_udp(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = loopback(ip, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
    // A bound on every receive, so that a missing datagram fails the test instead of hanging it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

void send_to(int fd, const bytes& b, const sockaddr_in& to) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bytes receive(int fd) {
    bytes b(2048);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
}

// A second namespace for the fake upstream (the daemon binds port 53 of every address of
// the test's namespace), joined to it by a veth pair: 198.18.253.1 here, 198.18.253.2 there.
class upstream_namespace {
public:
    upstream_namespace() : name_("nubrik-drain-" + std::to_string(::getpid())) {
        const std::string ns = name_, here = "nbd" + std::to_string(::getpid() % 100000) + "a",
                          there = "nbd" + std::to_string(::getpid() % 100000) + "b";
        const std::string script = "ip netns add " + ns + " && ip link add " + here + " type veth peer name " + there +
                                   " && ip link set " + there + " netns " + ns + " && ip addr add 198.18.253.1/30 dev " +
                                   here + " && ip link set " + here + " up && ip -n " + ns +
                                   " addr add 198.18.253.2/30 dev " + there + " && ip -n " + ns + " link set " + there +
                                   " up && ip -n " + ns + " link set lo up";
        ok_ = std::system((script + " 2>/dev/null").c_str()) == 0;
    }
    ~upstream_namespace() {
        // Nothing to do when it fails: the namespace was never made.
        [[maybe_unused]] const int status = std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str());
    }
    upstream_namespace(const upstream_namespace&) = delete;
    upstream_namespace& operator=(const upstream_namespace&) = delete;
    bool ok() const { return ok_; }
    // A UDP socket bound to ip:port inside the namespace, or -1.
    int socket_at(const char* ip, int port) const {
        const int home = ::open("/proc/self/ns/net", O_RDONLY);
        const int there = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
        int fd = -1;
        if (home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
            fd = bound_udp(ip, port);
            if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // the test cannot go on elsewhere
        }
        if (home >= 0) ::close(home);
        if (there >= 0) ::close(there);
        return fd;
    }

private:
    std::string name_;
    bool ok_ = false;
};

class DrainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
        // Made only now, from inside the test's own namespace.
        upstream_ns_.emplace();
        ASSERT_TRUE(upstream_ns_->ok()) << "could not set up the upstream's namespace";
        std::string cache;
        const std::string now = std::to_string(static_cast<long>(std::time(nullptr)));
        for (int i = 0; i < 200; ++i)
            cache += "h" + std::to_string(i) + ".lan 198.19.0." + std::to_string(i) + " " + now + "\n";
        spit(dir_ / "cache", cache);
        spit(dir_ / "hosts", "");
        // No debug_file, and no -d: the log has no destination, so sends are batched.
        spit(dir_ / "nubrik.conf", "name_server 198.18.253.2\nppp_detect no\npurge_time 31536000\ncache_file " +
                                       (dir_ / "cache").string() + "\nhosts_file " + (dir_ / "hosts").string() +
                                       "\n");
        upstream_.reset(upstream_ns_->socket_at("198.18.253.2", 53));
        client_.reset(bound_udp("127.0.0.1", 0));
        ASSERT_GE(upstream_.get(), 0);
        ASSERT_GE(client_.get(), 0);
        // The parent exits once the daemon is set up; the daemon stays in the group.
        group_ = spawn_nubrik({"-c", (dir_ / "nubrik.conf").string()}, dir_.path());
        int status = -1;
        ASSERT_EQ(::waitpid(group_, &status, 0), group_);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir_ / "stderr");
    }
    void TearDown() override {
        if (group_ > 0) ::kill(-group_, SIGKILL);
        upstream_ns_.reset();
    }
    std::optional<upstream_namespace> upstream_ns_;
    scratch_dir dir_{"drain"};
    fd_guard upstream_{-1}, client_{-1};
    pid_t group_ = 0;
    const sockaddr_in daemon_ = loopback("127.0.0.1", 53);
};

TEST_F(DrainTest, BurstOfHitsAndMissesKeepsEveryOrder) {
    // Hits h0..h199 and misses m0..; one in five is a miss.
    std::vector<bytes> queries, misses;
    std::vector<unsigned> hit_ids;
    std::vector<std::uint8_t> hit_last_octet;
    // Within what the daemon's receive buffer holds, and more than one receive batch (32).
    for (unsigned i = 0; i < 80; ++i) {
        const bool miss = i % 5 == 4;
        const std::string name = miss ? "m" + std::to_string(i) + ".example" : "h" + std::to_string(i % 200) + ".lan";
        queries.push_back(query_for(i, name));
        if (miss) {
            misses.push_back(queries.back());
        } else {
            hit_ids.push_back(i);
            hit_last_octet.push_back(static_cast<std::uint8_t>(i % 200));
        }
    }
    for (const bytes& q : queries) send_to(client_.get(), q, daemon_);

    for (std::size_t k = 0; k < hit_ids.size(); ++k) {
        const bytes reply = receive(client_.get());
        ASSERT_EQ(id_of(reply), hit_ids[k]) << "reply " << k;
        ASSERT_GE(reply.size(), 4u);
        EXPECT_EQ(reply[reply.size() - 1], hit_last_octet[k]);
        EXPECT_EQ(reply[reply.size() - 4], 198);
    }
    for (std::size_t k = 0; k < misses.size(); ++k) ASSERT_EQ(receive(upstream_.get()), misses[k]) << "forward " << k;

    // The upstream answers them all at once; each is relayed to the client and cached.
    const sockaddr_in daemon_from_upstream = loopback("198.18.253.1", 53);
    for (std::size_t k = 0; k < misses.size(); ++k)
        send_to(upstream_.get(), answer_to(misses[k], 7, static_cast<std::uint8_t>(k)), daemon_from_upstream);
    for (std::size_t k = 0; k < misses.size(); ++k)
        ASSERT_EQ(receive(client_.get()), answer_to(misses[k], 7, static_cast<std::uint8_t>(k))) << "relay " << k;
    const std::string last = "m" + std::to_string(queries.size() - 1) + ".example 198.18.7." +
                             std::to_string(misses.size() - 1) + " ";
    EXPECT_TRUE(wait_for_text(dir_ / "cache", last));

    // Now hits for the newly cached names, again as a burst: answered from the cache.
    for (std::size_t k = 0; k < misses.size(); ++k) {
        bytes q = misses[k];
        q[0] = 0xEE;
        send_to(client_.get(), q, daemon_);
    }
    for (std::size_t k = 0; k < misses.size(); ++k) {
        const bytes reply = receive(client_.get());
        ASSERT_EQ(reply.size(), misses[k].size() + 16) << k;
        EXPECT_EQ(reply[reply.size() - 1], static_cast<std::uint8_t>(k));
    }
}

}  // namespace
