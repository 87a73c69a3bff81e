// The request loop of the real binary under a burst: with no debug log destination it
// takes queued datagrams together and sends their replies and forwards together. Every
// query must still get its reply, in the order of arrival, every forward must go upstream
// in that order from a socket of its own (the client's bytes but for the ID), and every
// answer must reach its client, with the client's ID, and the cache.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

void send_to(int fd, const bytes& b, const sockaddr_in& to) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The next datagram on fd (waiting at most 5 s: empty when none came), and its sender.
bytes receive(int fd, sockaddr_in* from = nullptr) {
    bytes b(2048);
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    const ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (from != nullptr) *from = sender;
    return b;
}

// A second namespace for the fake upstream (the daemon binds port 53 of every address of
// the test's namespace), joined to it by a veth pair: 198.18.253.1 here, 198.18.253.2 there.
class upstream_namespace {
public:
    explicit upstream_namespace(bool make) : name_("nubrik-drain-" + std::to_string(::getpid())) {
        if (!make) return;
        const std::string ns = name_, here = "nbd" + std::to_string(::getpid() % 100000) + "a",
                          there = "nbd" + std::to_string(::getpid() % 100000) + "b";
        const std::string script = "ip netns add " + ns + " && ip link add " + here + " type veth peer name " + there +
                                   " && ip link set " + there + " netns " + ns + " && ip addr add 198.18.253.1/30 dev " +
                                   here + " && ip link set " + here + " up && ip -n " + ns +
                                   " addr add 198.18.253.2/30 dev " + there + " && ip -n " + ns + " link set " + there +
                                   " up && ip -n " + ns + " link set lo up";
        ok_ = shell(script);
    }
    ~upstream_namespace() {
        if (ok_) shell("ip netns delete " + name_);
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
            fd = bound_socket(ip, port);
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
        if (!in_netns_) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(upstream_ns_.ok()) << "could not set up the upstream's namespace";
        std::string cache;
        const std::string now = std::to_string(static_cast<long>(std::time(nullptr)));
        for (int i = 0; i < 200; ++i)
            cache += numbered("h", i, ".lan 198.19.0.") + std::to_string(i) + " " + now + "\n";
        spit(dir_ / "cache", cache);
        spit(dir_ / "hosts", "");
        // No debug_file, and no -d: the log has no destination, so sends are batched.
        spit(dir_ / "nubrik.conf", "name_server 198.18.253.2\nppp_detect no\npurge_time 31536000\ncache_file " +
                                       (dir_ / "cache").string() + "\nhosts_file " + (dir_ / "hosts").string() +
                                       "\n");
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
    }
    // In this order: the upstream's namespace is made from inside the test's own one.
    bool in_netns_ = enter_private_netns();
    upstream_namespace upstream_ns_{in_netns_};
    scratch_dir dir_{"drain"};
    unique_fd upstream_{upstream_ns_.ok() ? upstream_ns_.socket_at("198.18.253.2", 53) : -1};
    unique_fd client_{in_netns_ ? bound_socket("127.0.0.1", 0) : -1};
    pid_t group_ = 0;
    const sockaddr_in daemon_ = address("127.0.0.1", 53);
};

TEST_F(DrainTest, BurstOfHitsAndMissesKeepsEveryOrder) {
    // Hits h0..h199 and misses m0..; one in five is a miss.
    std::vector<bytes> queries, misses;
    std::vector<unsigned> hit_ids;
    std::vector<std::uint8_t> hit_last_octet;
    // Within what the daemon's receive buffer holds, and more than one receive batch (32).
    for (unsigned i = 0; i < 80; ++i) {
        const bool miss = i % 5 == 4;
        const std::string name = miss ? numbered("m", i, ".example") : numbered("h", i % 200, ".lan");
        queries.push_back(make_query(i, name, DNS_TYPE_A));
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
    // Each miss goes upstream in its order, from a socket of its own with an ID of its own,
    // and otherwise byte for byte.
    std::vector<sockaddr_in> sources;
    std::vector<unsigned> forwarded_ids;
    for (std::size_t k = 0; k < misses.size(); ++k) {
        sockaddr_in from{};
        const bytes got = receive(upstream_.get(), &from);
        ASSERT_EQ(got.size(), misses[k].size()) << "forward " << k;
        EXPECT_EQ(with_id(got, id_of(misses[k])), misses[k]) << "forward " << k;
        EXPECT_NE(ntohs(from.sin_port), 53);
        for (const sockaddr_in& earlier : sources) EXPECT_NE(earlier.sin_port, from.sin_port) << "forward " << k;
        sources.push_back(from);
        forwarded_ids.push_back(id_of(got));
    }

    // The upstream answers them all at once, each to the socket and with the ID it came
    // with; each is relayed to the client with the client's ID and cached.
    auto answer_of = [&](std::size_t k) { return make_answer(misses[k], 0, {a_record(("198.18.7." + std::to_string(k)).c_str())}); };
    for (std::size_t k = 0; k < misses.size(); ++k)
        send_to(upstream_.get(), with_id(answer_of(k), forwarded_ids[k]), sources[k]);
    std::vector<bytes> relayed;
    for (std::size_t k = 0; k < misses.size(); ++k) relayed.push_back(receive(client_.get()));
    // The answers arrive on sockets of their own: the loop serves them in the order epoll
    // reports them, which need not be the order they were sent in.
    for (std::size_t k = 0; k < misses.size(); ++k) {
        const bytes expected = answer_of(k);
        EXPECT_EQ(std::count(relayed.begin(), relayed.end(), expected), 1) << "relay " << k;
    }
    const std::string last = numbered("m", queries.size() - 1, ".example 198.18.7.") +
                             std::to_string(misses.size() - 1) + " ";
    EXPECT_TRUE(wait_for_text(dir_ / "cache", last));

    // Now hits for the newly cached names, again as a burst: answered from the cache.
    for (std::size_t k = 0; k < misses.size(); ++k) send_to(client_.get(), with_id(misses[k], 0xEE00 + k), daemon_);
    for (std::size_t k = 0; k < misses.size(); ++k) {
        const bytes reply = receive(client_.get());
        ASSERT_EQ(reply.size(), misses[k].size() + 16) << k;
        EXPECT_EQ(id_of(reply), 0xEE00 + k);
        EXPECT_EQ(reply[reply.size() - 1], static_cast<std::uint8_t>(k));
    }
}

}  // namespace
