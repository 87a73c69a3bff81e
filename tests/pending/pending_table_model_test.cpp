// The pending table under long random sequences of additions, removals (anywhere, and of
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
#include "pending/pending_table.h"
#include "support/test_support.h"

namespace {

struct client_key {
    std::uint32_t addr;
    std::int32_t port;
    std::uint16_t id;
    bool operator==(const client_key&) const = default;
};

pending_client client_of(const client_key& key) { return {net_address::ipv4(key.addr, key.port), key.id, {}}; }

struct model_entry {
    pending_request* entry;
    client_key key;
    int sock;
};

class PendingTableModelTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        config.daemon = 1;
        if (GetParam()) std::snprintf(config.debug_file, sizeof config.debug_file, "%s", (dir_ / "log").c_str());
    }
    void TearDown() override {
        list_->clear();
        config = {};
    }
    // A descriptor on a free number of the given range, so that sockets PENDING_BUCKETS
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
    std::unique_ptr<pending_table> list_ = std::make_unique<pending_table>();
};

TEST_P(PendingTableModelTest, RandomOperationsMatchAVector) {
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
                const int sock = descriptor_near(rng() % 2 ? 100 : 100 + static_cast<int>(PENDING_BUCKETS));
                ASSERT_GE(sock, 0);
                dns_question q{};
                q.header.id = key.id;
                unique_fd owned{sock};
                pending_request* const entry =
                    list_->add(client_of(key), q, query_a, owned, static_cast<std::uint16_t>(rng()), net_address{});
                ASSERT_NE(entry, nullptr);
                model.insert(model.begin(), {entry, key, sock});
                break;
            }
            case 2: {
                if (model.empty()) break;
                const std::size_t at = rng() % model.size();
                const int sock = model[at].sock;
                list_->take(model[at].entry);  // dropped at once: its socket closes
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
                ASSERT_TRUE(is_closed(sock)) << "step " << step;
                ASSERT_EQ(list_->find_by_socket(sock), nullptr) << "step " << step;
                break;
            }
            case 3: {
                if (model.empty()) break;
                ASSERT_EQ(list_->oldest(), model.back().entry) << "step " << step;
                list_->take(list_->oldest());
                model.pop_back();
                break;
            }
            case 4: {
                ASSERT_EQ(list_->find_by_client(client_of(key)), in_model == model.end() ? nullptr : in_model->entry)
                    << "step " << step;
                break;
            }
            default: {
                if (model.empty()) break;
                const model_entry& m = model[rng() % model.size()];
                ASSERT_EQ(list_->find_by_socket(m.sock), m.entry) << "step " << step;
                break;
            }
        }
        // The order both ways and the size.
        ASSERT_EQ(list_->size(), model.size()) << "step " << step;
        std::vector<pending_request*> newest_first, oldest_first;
        for (pending_request* e = list_->newest(); e != nullptr; e = e->older) newest_first.push_back(e);
        for (pending_request* e = list_->oldest(); e != nullptr; e = e->newer) oldest_first.insert(oldest_first.begin(), e);
        std::vector<pending_request*> expected;
        for (const auto& m : model) expected.push_back(m.entry);
        ASSERT_EQ(newest_first, expected) << "step " << step;
        ASSERT_EQ(oldest_first, expected) << "step " << step;
        for (const auto& m : model) ASSERT_EQ(m.entry->sock.get(), m.sock);
    }
    // Every entry is still found both ways at the end.
    for (const auto& m : model) {
        EXPECT_EQ(list_->find_by_client(client_of(m.key)), m.entry);
        EXPECT_EQ(list_->find_by_socket(m.sock), m.entry);
    }
}

INSTANTIATE_TEST_SUITE_P(LogOrNot, PendingTableModelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "logging" : "no_log_destination"; });

}  // namespace
