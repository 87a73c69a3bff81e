// The pending list under long random sequences of additions, removals (anywhere, and of
// the oldest as the request loop evicts) and lookups by client and by socket, checked
// against a plain vector of what it should hold. Clients share addresses, ports and IDs in
// every combination, and the forwarding sockets are put on descriptor numbers that share
// buckets of the socket index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "conf/config.h"
#include "list/dns_list.h"
#include "support/test_support.h"

namespace {

struct client_key {
    std::uint32_t addr;
    std::int32_t port;
    std::uint16_t id;
    bool operator==(const client_key&) const = default;
};

dns_request request_of(const client_key& key) {
    dns_request req{};
    req.header.id = key.id;
    req.src_addr = key.addr;
    req.src_port = key.port;
    return req;
}

struct model_entry {
    dns_pending* entry;
    client_key key;
    int sock;
};

class DnsListModelTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        config.daemon = 1;
        if (GetParam()) std::snprintf(config.debug_file, sizeof config.debug_file, "%s", (dir_ / "log").c_str());
        dns_list_clear(list_.get());
    }
    void TearDown() override {
        dns_list_clear(list_.get());
        config = {};
    }
    // A descriptor on a free number of the given range, so that sockets DNS_LIST_BUCKETS
    // apart are common; -1 when none is free.
    int descriptor_near(int base) {
        const unique_fd plain{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        for (int n = base; n < base + 64; ++n)
            if (is_closed(n)) {
                const int fd = ::fcntl(plain.get(), F_DUPFD_CLOEXEC, n);
                if (fd == n) return fd;
                if (fd >= 0) ::close(fd);
            }
        return -1;
    }

    scratch_dir dir_{"list-model"};
    std::unique_ptr<dns_pending_list> list_ = std::make_unique<dns_pending_list>();
};

TEST_P(DnsListModelTest, RandomOperationsMatchAVector) {
    std::mt19937 rng(7);
    std::vector<model_entry> model;  // newest first
    const int steps = GetParam() ? 3000 : 30000;
    for (int step = 0; step < steps; ++step) {
        // Few values of each part, so that keys differing in one part only are common.
        const client_key key{0x0a000001u + static_cast<std::uint32_t>(rng() % 3), 1000 + static_cast<int>(rng() % 3),
                             static_cast<std::uint16_t>(rng() % 4)};
        const auto in_model = std::find_if(model.begin(), model.end(), [&](const model_entry& m) { return m.key == key; });
        switch (rng() % 6) {
            case 0:
            case 1: {
                // The request loop never adds a client's repeat: a new key only.
                if (in_model != model.end() || model.size() >= 40) break;
                const int sock = descriptor_near(rng() % 2 ? 100 : 100 + static_cast<int>(DNS_LIST_BUCKETS));
                ASSERT_GE(sock, 0);
                const dns_request req = request_of(key);
                dns_pending* const entry = dns_list_add(list_.get(), &req, sock, static_cast<std::uint16_t>(rng()), 0);
                ASSERT_NE(entry, nullptr);
                model.insert(model.begin(), {entry, key, sock});
                break;
            }
            case 2: {
                if (model.empty()) break;
                const std::size_t at = rng() % model.size();
                const int sock = model[at].sock;
                dns_list_remove(list_.get(), model[at].entry);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
                ASSERT_TRUE(is_closed(sock)) << "step " << step;
                ASSERT_EQ(dns_list_find_by_socket(list_.get(), sock), nullptr) << "step " << step;
                break;
            }
            case 3: {
                if (model.empty()) break;
                ASSERT_EQ(list_->oldest, model.back().entry) << "step " << step;
                dns_list_remove(list_.get(), list_->oldest);
                model.pop_back();
                break;
            }
            case 4: {
                const dns_request probe = request_of(key);
                ASSERT_EQ(dns_list_find_by_client(list_.get(), &probe), in_model == model.end() ? nullptr : in_model->entry)
                    << "step " << step;
                break;
            }
            default: {
                if (model.empty()) break;
                const model_entry& m = model[rng() % model.size()];
                ASSERT_EQ(dns_list_find_by_socket(list_.get(), m.sock), m.entry) << "step " << step;
                break;
            }
        }
        // The order both ways, the size and the record links.
        ASSERT_EQ(list_->size, model.size()) << "step " << step;
        std::vector<dns_pending*> newest_first, oldest_first;
        for (dns_pending* e = list_->newest; e != nullptr; e = e->older) newest_first.push_back(e);
        for (dns_pending* e = list_->oldest; e != nullptr; e = e->newer) oldest_first.insert(oldest_first.begin(), e);
        std::vector<dns_pending*> expected;
        for (const auto& m : model) expected.push_back(m.entry);
        ASSERT_EQ(newest_first, expected) << "step " << step;
        ASSERT_EQ(oldest_first, expected) << "step " << step;
        for (const auto& m : model) {
            ASSERT_EQ(m.entry->request.next, m.entry->older != nullptr ? &m.entry->older->request : nullptr);
            ASSERT_EQ(m.entry->sock, m.sock);
        }
    }
    // Every entry is still found both ways at the end.
    for (const auto& m : model) {
        const dns_request probe = request_of(m.key);
        EXPECT_EQ(dns_list_find_by_client(list_.get(), &probe), m.entry);
        EXPECT_EQ(dns_list_find_by_socket(list_.get(), m.sock), m.entry);
    }
}

INSTANTIATE_TEST_SUITE_P(LogOrNot, DnsListModelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "logging" : "no_log_destination"; });

}  // namespace
