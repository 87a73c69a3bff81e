// Opening and reloading: a burst of reloads purges once, the hang-up (recorded by the
// handler, the file read once per hang-up, a file that cannot be read keeps the
// configuration), and the open (port 53 of every address, an upstream that is this server,
// the addresses of now on reload, a bind failure), and a reload after a hosts edit alone
// that keeps the cache file.
#include "daemon/server_test_fixture.h"

namespace {

using namespace daemon_test;

// A burst of hang-ups that change the configuration costs one rewrite of the cache file,
// not one each: the first reload purges (the hosts file imported again), the later ones
// within purge_time / 60 seconds (at most a minute) wait for one purge at the end of that
// time. The hosts file answers as each reload read it, purge or not.
TEST_F(Dispatch, ABurstOfReloadsPurgesOnce) {
    config.purge_time = 600;  // a purge at most every 10 s
    const fs::path conf = dir_ / "nubrik.conf";
    // Every reload changes purge_time (600 or 601: 10 s between purges either way).
    const auto write_conf = [&](int purge_time) {
        spit(conf, "name_server = 127.0.0.2\nppp_detect = no\npurge_time = " + std::to_string(purge_time) +
                       "\ncache_file = " + (dir_ / "cache").string() + "\nhosts_file = " + (dir_ / "hosts").string() +
                       "\ndebug_file = " + (dir_ / "debug.log").string() + "\n");
    };
    write_conf(600);
    conf_load(conf.c_str());
    spit(dir_ / "hosts", "10.0.0.1 a.lan\n");
    auto reload = [&](int purge_time) {
        write_conf(purge_time);
        dns_hup_pending = 1;
        dns_batch batch = server_->begin_batch();
        EXPECT_TRUE(server_->check_hangup(batch));
        server_->end_batch(batch);
    };
    spit(dir_ / "debug.log", "");
    reload(601);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    EXPECT_NE(cache().find("a.lan 10.0.0.1 0\n"), std::string::npos) << cache();
    spit(dir_ / "hosts", "10.0.0.2 b.lan\n");
    for (int i = 0; i < 100; ++i) reload(600 + (i & 1));
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    EXPECT_EQ(count_of(log(), "Reload: the cache purge waits "), 1u) << log();
    // The purge waits; the hosts file of now answers all the same.
    EXPECT_EQ(cache().find("b.lan"), std::string::npos) << cache();
    EXPECT_EQ(deliver(client_, make_query(0x31, "b.lan", DNS_TYPE_A)), 0);
    const auto hit = take(client_);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, answer_reply(make_query(0x31, "b.lan", DNS_TYPE_A), "10.0.0.2"));
    clock_.advance(9'999);
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
    // The time over: one purge for all of them, the hosts file of now imported.
    clock_.advance(1);
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 2u);
    EXPECT_NE(cache().find("b.lan 10.0.0.2 0\n"), std::string::npos) << cache();
    serve(daemon_sock_);
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 2u);
}

class Hangup : public DaemonTest {
protected:
    // One hang-up check, as the server makes it before each datagram.
    bool check() {
        udp_send_queue replies{-1};
        cache_batch appends;
        dns_batch batch{-1, replies, appends};
        return server_.check_hangup(batch);
    }
    dns_server server_;
};

TEST_F(Hangup, ReloadsTheRecordedFileOncePerHangup) {
    const fs::path conf = dir_ / "nubrik.conf";
    // The files stay in the test's directory: a reload purges, and the built-in cache file
    // belongs to the machine.
    const std::string files = "cache_file = " + (dir_ / "cache").string() + "\nhosts_file = " +
                              (dir_ / "hosts").string() + "\n";
    spit(conf, "purge_time = 777\n" + files);
    conf_load(conf.c_str());
    config.daemon = 0;
    config.purge_time = 5;
    dns_hup_pending = 0;
    EXPECT_FALSE(check());
    EXPECT_EQ(config.purge_time, 5);

    sig_hup(SIGHUP);
    EXPECT_NE(dns_hup_pending, 0);
    spit(conf, "purge_time = 888\n" + files);
    EXPECT_TRUE(check());
    EXPECT_EQ(dns_hup_pending, 0);
    EXPECT_EQ(config.purge_time, 888);
    EXPECT_EQ(config.daemon, 1);  // the reload restores every default first
    EXPECT_STREQ(config.config_file, conf.c_str());
    EXPECT_FALSE(check());
}

// A file that cannot be read whole, or is empty, leaves the configuration in force; one
// that can replaces it, and the system log names what changed.
TEST_F(Hangup, AReloadThatCannotReadTheFileKeepsTheConfiguration) {
    scripted_clock clock;
    server_.set_clock(clock);
    std::string syslog;
    system_log_capture(&syslog);
    const fs::path conf = dir_ / "nubrik.conf";
    const std::string good = "name_server = 198.18.0.53\ncache_file = " + (dir_ / "cache").string() + "\n";
    spit(conf, good);
    conf_load(conf.c_str());
    const config_record running = config;
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const struct {
        const char* what;
        std::function<void()> make;
        const char* why;
    } broken[] = {
        {"moved away", [&] { fs::rename(conf, dir_ / "moved"); }, "No such file or directory"},
        {"emptied", [&] { spit(conf, ""); }, "empty"},
        {"a directory", [&] { fs::remove(conf), fs::create_directory(conf); }, "a directory"},
        {"a FIFO", [&] { fs::rename(dir_ / "fifo", conf); }, "a FIFO"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.what);
        fs::remove_all(conf);
        spit(conf, good);
        b.make();
        syslog.clear();
        sig_hup(SIGHUP);
        EXPECT_TRUE(check());
        EXPECT_EQ(std::memcmp(&config, &running, sizeof config), 0);
        EXPECT_EQ(syslog, std::to_string(LOG_WARNING) + ": reload: " + conf.string() + ": " + b.why +
                              "; the running configuration stays in force\n");
    }
    fs::remove_all(conf);
    spit(conf, "name_server = 198.18.0.54\ncache_file = " + (dir_ / "cache").string() + "\npurge_time = 60\n" +
                   "hosts_file = " + (dir_ / "hosts").string() + "\n");
    syslog.clear();
    sig_hup(SIGHUP);
    EXPECT_TRUE(check());
    EXPECT_STREQ(config.name_server, "198.18.0.54");
    EXPECT_EQ(syslog, std::to_string(LOG_NOTICE) + ": reloaded " + conf.string() +
                          ": name_server 198.18.0.53 -> 198.18.0.54, purge_time 172800 -> 60, hosts_file /etc/hosts -> " +
                          (dir_ / "hosts").string() + "; 0 leases; reading deny_file /etc/nubrik.deny\n");
    // The hosts file is read again; with the configuration as it was, the cache file is
    // not rewritten.
    clock.advance(1000);
    spit(dir_ / "hosts", "192.0.2.77 added.lan\n");
    syslog.clear();
    sig_hup(SIGHUP);
    EXPECT_TRUE(check());
    EXPECT_EQ(syslog, std::to_string(LOG_NOTICE) + ": reloaded " + conf.string() +
                          ": nothing changed; 0 leases; reading deny_file /etc/nubrik.deny\n");
    ASSERT_NE(server_.local().hosts().address("added.lan", false), nullptr);
    EXPECT_EQ(*server_.local().hosts().address("added.lan", false), "192.0.2.77");
    EXPECT_EQ(cache().find("added.lan"), std::string::npos) << cache();
    system_log_capture(nullptr);
}

TEST_F(Hangup, InstalledHandlerOnlyRecordsTheSignal) {
    struct sigaction old{};
    sigaction(SIGHUP, nullptr, &old);
    dns_hup_pending = 0;
    ASSERT_EQ(dns_install_hangup(), 0);
    struct sigaction current{};
    sigaction(SIGHUP, nullptr, &current);
    EXPECT_TRUE(current.sa_handler == &sig_hup);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
    const std::int32_t before = config.purge_time;
    ::raise(SIGHUP);
    EXPECT_NE(dns_hup_pending, 0);
    EXPECT_EQ(config.purge_time, before);  // nothing reloaded inside the handler
    dns_hup_pending = 0;
    sigaction(SIGHUP, &old, nullptr);
}

class DnsInit : public DaemonTest {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root and network namespaces";
        DaemonTest::SetUp();
    }
};

TEST_F(DnsInit, BindsPort53OfEveryAddressAndPurges) {
    spit(dir_ / "hosts", "10.0.0.9 gate.lan gate\n");
    // Whatever was pending, the list starts empty and its sockets are closed.
    const int stale_sock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const dns_question stale = decoded(query_a);
    dns_server server;
    unique_fd stale_fd{stale_sock};
    ASSERT_NE(server.pending().add({net_address::ipv4(ipv4("127.0.0.1"), 5000), 42, {}}, stale, query_a, stale_fd, 1, {}), nullptr);
    ASSERT_TRUE(server.open());
    const int dns_sock = server.listening_socket();
    EXPECT_EQ(server.pending().newest(), nullptr);
    EXPECT_EQ(server.pending().size(), 0u);
    EXPECT_TRUE(has_no_port(stale_sock));
    // The one wait reports the listening socket, and nothing when nothing came.
    wait_event ready[DNS_MAX_READY];
    EXPECT_EQ(server.wait(0, ready), 0);
    const unique_fd client{bound_socket("127.0.0.1", 0)};
    const sockaddr_in to = address("127.0.0.1", 53);
    ::sendto(client.get(), query_a.data(), query_a.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_EQ(server.wait(1000, ready), 1);
    EXPECT_EQ(ready[0].kind, wait_kind::listening);
    EXPECT_EQ(ready[0].id, static_cast<std::uint64_t>(dns_sock));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(dns_sock, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohs(bound.sin_port), 53);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    int type = 0;
    len = sizeof type;
    ::getsockopt(dns_sock, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(cache(), "gate.lan 10.0.0.9 0\ngate 10.0.0.9 0\n");
    EXPECT_EQ(count_of(log(), "enter cache_purge()\n"), 1u);
}

// A name_server on one of the machine's own addresses where the server listens on port 53
// of every address: refused, every miss a server failure, no forwarding socket opened.
// Every form of the machine's own address counts: loopback, the unspecified addresses
// (the kernel delivers to the machine itself), an interface's address, and the IPv4-mapped
// IPv6 forms of these (an IPv6 socket reaches them over IPv4).
TEST_F(DnsInit, AnUpstreamThatIsThisServerIsRefused) {
    if (!shell("ip link show nbk9")) {
        ASSERT_TRUE(shell("ip link add nbk9 type veth peer name nbk10 && ip addr add 198.18.9.1/24 dev nbk9 && "
                          "ip addr add fd00:9::1/64 dev nbk9 nodad && ip link set nbk10 up && ip link set nbk9 up"));
    }
    for (const char* own : {"127.0.0.1", "0.0.0.0", "198.18.9.1", "::1", "::", "fd00:9::1", "::ffff:127.0.0.1",
                            "::ffff:198.18.9.1", "::ffff:0.0.0.0"}) {
        SCOPED_TRACE(own);
        std::string syslog;
        system_log_capture(&syslog);
        dns_server server;
        set_text(config.name_server, own);
        dns_forget_local_nets();
        ASSERT_TRUE(server.open());
        EXPECT_TRUE(server.upstream_refused());
        EXPECT_NE(syslog.find(std::string("name_server: ") + own + " is an address of this machine"),
                  std::string::npos)
            << syslog;
        const bytes q = make_query(9, "away.test", DNS_TYPE_A);
        dns_batch batch = server.begin_batch();
        server.on_query(batch, {q, net_address::ipv4(ipv4("127.0.0.1"), 4000)});
        server.end_batch(batch);
        EXPECT_EQ(server.pending().size(), 0u);
        EXPECT_EQ(server.counters().refused_upstream, 1u);
        system_log_capture(nullptr);
    }
    // Another machine's address, IPv4-mapped or not, is used.
    for (const char* other : {"198.18.9.53", "::ffff:198.18.9.53"}) {
        SCOPED_TRACE(other);
        dns_server server;
        set_text(config.name_server, other);
        ASSERT_TRUE(server.open());
        EXPECT_FALSE(server.upstream_refused());
    }
}

// A reload checks name_server against the machine's addresses as they are then: an IPv6
// address added since the start (or the last reload) counts as the machine's own.
TEST_F(DnsInit, AReloadChecksTheAddressesOfNow) {
    if (!shell("ip link show nbk9")) {
        ASSERT_TRUE(shell("ip link add nbk9 type veth peer name nbk10 && ip link set nbk10 up && ip link set nbk9 up"));
    }
    shell("ip addr del fd00:77::1/64 dev nbk9");
    const fs::path conf = dir_ / "nubrik.conf";
    spit(conf, "name_server = fd00:77::1\nppp_detect = no\ncache_file = " + (dir_ / "cache").string() +
                   "\nhosts_file = " + (dir_ / "hosts").string() + "\n");
    conf_load(conf.c_str());
    dns_server server;
    ASSERT_TRUE(server.open());
    EXPECT_FALSE(server.upstream_refused());
    ASSERT_TRUE(shell("ip addr add fd00:77::1/64 dev nbk9 nodad"));
    std::string syslog;
    system_log_capture(&syslog);
    dns_hup_pending = 1;
    dns_batch batch = server.begin_batch();
    EXPECT_TRUE(server.check_hangup(batch));
    server.end_batch(batch);
    system_log_capture(nullptr);
    EXPECT_TRUE(server.upstream_refused());
    EXPECT_NE(syslog.find("name_server: fd00:77::1 is an address of this machine"), std::string::npos) << syslog;
    shell("ip addr del fd00:77::1/64 dev nbk9");
}

TEST_F(DnsInit, BindFailureIsReportedAndNothingIsPurged) {
    const unique_fd blocker{bound_socket("0.0.0.0", 53)};
    ASSERT_GE(blocker.get(), 0);
    for (const std::int32_t detached : {0, 1}) {
        SCOPED_TRACE(detached ? "detached: written to stderr besides the log" : "foreground: the log's echo");
        config.daemon = detached;
        dns_server server;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(server.open());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(err, "dns_init: bind: Could not bind to port : Address already in use\n"), 1u) << err;
        EXPECT_EQ(server.listening_socket(), -1);
        EXPECT_FALSE(fs::exists(dir_ / "cache"));
    }
}

// A reload with the configuration as it was reads the hosts file again and answers from
// it at once, without rewriting the cache file; one that changes the configuration purges
// as before, the hosts file of now imported.
TEST_F(Freshness, AReloadAfterAHostsEditAloneKeepsTheCacheFile) {
    const fs::path conf = dir_ / "nubrik.conf";
    const auto write_conf = [&](int purge_time) {
        spit(conf, "name_server = 127.0.0.2\nppp_detect = no\npurge_time = " + std::to_string(purge_time) +
                       "\ncache_file = " + (dir_ / "cache").string() + "\nhosts_file = " + (dir_ / "hosts").string() +
                       "\ndebug_file = " + (dir_ / "debug.log").string() + "\n");
    };
    write_conf(3600);
    conf_load(conf.c_str());
    const auto reload = [&] {
        dns_hup_pending = 1;
        dns_batch batch = server_->begin_batch();
        EXPECT_TRUE(server_->check_hangup(batch));
        server_->end_batch(batch);
    };
    spit(dir_ / "hosts", "10.0.0.9 gate.lan\n192.0.2.40 old.lan\n");
    write_cache("learned.test 192.0.2.1 " + at(-10) + " 3600\n");
    cache_purge(server_->cache(), config.cache_file, config.hosts_file, config.purge_time);
    server_->local().read_hosts(config.hosts_file, false);
    const std::string imported = cache();
    ASSERT_EQ(imported, "gate.lan 10.0.0.9 0\nold.lan 192.0.2.40 0\nlearned.test 192.0.2.1 " + at(-10) + " 3600\n");
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "cache").c_str(), &before), 0);

    // gate.lan moves, old.lan goes, new.lan comes with an IPv6 address only.
    spit(dir_ / "hosts", "10.0.0.10 gate.lan\nfd00::7 new.lan # a comment\n");
    spit(dir_ / "debug.log", "");
    reload();
    EXPECT_EQ(count_of(log(), "enter cache_purge()"), 0u) << log();
    EXPECT_NE(log().find("Reload: hosts file read again (2 names), cache file kept\n"), std::string::npos) << log();
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "cache").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(cache(), imported);

    const struct {
        const char* name;
        unsigned type;
        const char* found;  // the answer's text; null: forwarded
        std::uint32_t ttl = REPLY_TTL;
    } cases[] = {
        {"gate.lan", DNS_TYPE_A, "10.0.0.10"},
        {"GATE.LAN", DNS_TYPE_A, "10.0.0.10"},
        {"gate.lan", DNS_TYPE_AAAA, ""},  // no records, not forwarded
        {"10.0.0.10.in-addr.arpa", DNS_TYPE_PTR, "gate.lan"},
        {"new.lan", DNS_TYPE_AAAA, "fd00::7"},
        {"new.lan", DNS_TYPE_A, ""},
        {"7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa", DNS_TYPE_PTR, "new.lan"},
        {"learned.test", DNS_TYPE_A, "192.0.2.1", 3590},  // the cache as it was
        {"old.lan", DNS_TYPE_A, nullptr},           // its imported line answers no more
        {"40.2.0.192.in-addr.arpa", DNS_TYPE_PTR, nullptr},
        {"9.0.0.10.in-addr.arpa", DNS_TYPE_PTR, nullptr},
    };
    unsigned id = 0x900;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        const bytes query = make_query(++id, c.name, c.type);
        deliver(client_, query);
        const auto reply = take(client_);
        const auto sent = upstream_queries();
        if (c.found == nullptr) {
            EXPECT_FALSE(reply.has_value());
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(decoded(sent[0].first).name, std::string(c.name));
        } else {
            ASSERT_TRUE(reply.has_value());
            std::uint8_t expected[DNS_PACKET_SIZE];
            const std::size_t length = dns_build_answer_reply(query, decoded(query), c.found, expected, c.ttl);
            EXPECT_EQ(*reply, bytes(expected, expected + length));
            EXPECT_TRUE(sent.empty());
        }
    }

    // A reload that changes the configuration rewrites the cache file.
    write_conf(3660);
    reload();
    EXPECT_EQ(count_of(log(), "enter cache_purge()"), 1u) << log();
    EXPECT_EQ(cache(), "gate.lan 10.0.0.10 0\nnew.lan fd00::7 0\nlearned.test 192.0.2.1 " + at(-10) + " 3600\n");
}
}  // namespace
