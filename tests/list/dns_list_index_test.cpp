// Without a log destination the pending list finds entries through its ID index and
// removes them through back links. These cases drive several lists at once with random
// additions and removals and check every answer against a plain walk along `next`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "conf/config.h"
#include "list/dns_list.h"

namespace {

dns_request request_with_id(std::uint16_t id, int tag) {
    dns_request req{};
    req.header.id = id;
    req.src_port = tag;  // tells the copies apart
    return req;
}

// The reference: the walk from `from` along `next`, first entry with the ID.
dns_request* walk_find(dns_request* from, std::uint16_t id) {
    for (dns_request* e = from; e != nullptr; e = e->next)
        if (e->header.id == id) return e;
    return nullptr;
}

std::vector<dns_request*> entries_of(dns_request* head) {
    std::vector<dns_request*> out;
    for (dns_request* e = head; e != nullptr; e = e->next) out.push_back(e);
    return out;
}

class DnsListIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = {};
        conf_defaults();
        config.daemon = 1;  // no log destination: the index is used
        config.debug_file[0] = '\0';
    }
    void TearDown() override {
        for (dns_request*& head : heads_)
            while (head != nullptr) head = dns_list_remove(head, head);
    }
    std::vector<dns_request*> heads_ = std::vector<dns_request*>(3, nullptr);
};

TEST_F(DnsListIndexTest, RandomOperationsOnSeveralListsMatchAWalk) {
    std::mt19937 rng(7);
    // Models: the entries of each list, newest first, as the test expects them.
    std::vector<std::vector<dns_request*>> model(heads_.size());
    int tag = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::size_t l = rng() % heads_.size();
        dns_request*& head = heads_[l];
        // Few IDs, so that duplicates and shared buckets (IDs 4096 apart) are common.
        const auto id = static_cast<std::uint16_t>((rng() % 6) + 4096 * (rng() % 3));
        switch (rng() % 4) {
            case 0:
            case 1: {
                const dns_request req = request_with_id(id, ++tag);
                head = dns_list_add(head, &req);
                ASSERT_NE(head, nullptr);
                model[l].insert(model[l].begin(), head);
                break;
            }
            case 2: {
                if (model[l].empty()) break;
                const std::size_t at = rng() % model[l].size();
                head = dns_list_remove(head, model[l][at]);
                model[l].erase(model[l].begin() + static_cast<std::ptrdiff_t>(at));
                break;
            }
            default: {
                const dns_request req = request_with_id(id, 0);
                ASSERT_EQ(dns_list_find_by_id(head, &req), walk_find(head, id)) << "step " << step;
                // From an entry inside the list: only it and the older ones count.
                if (!model[l].empty()) {
                    dns_request* from = model[l][rng() % model[l].size()];
                    ASSERT_EQ(dns_list_find_by_id(from, &req), walk_find(from, id)) << "step " << step;
                }
                break;
            }
        }
        ASSERT_EQ(entries_of(head), model[l]) << "step " << step;
    }
}

TEST_F(DnsListIndexTest, NewestOfTheSameIdAcrossRemovals) {
    const dns_request a = request_with_id(42, 1), b = request_with_id(42, 2), c = request_with_id(42 + 4096, 3);
    dns_request*& head = heads_[0];
    head = dns_list_add(head, &a);
    head = dns_list_add(head, &b);
    head = dns_list_add(head, &c);
    const dns_request query = request_with_id(42, 0);
    dns_request* found = dns_list_find_by_id(head, &query);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->src_port, 2);  // the newer of the two with ID 42; 4138 shares the bucket only
    head = dns_list_remove(head, found);
    found = dns_list_find_by_id(head, &query);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->src_port, 1);
    head = dns_list_remove(head, found);
    EXPECT_EQ(dns_list_find_by_id(head, &query), nullptr);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->src_port, 3);
    EXPECT_EQ(head->next, nullptr);
    // An entry on another list is never found through this one.
    heads_[1] = dns_list_add(heads_[1], &a);
    EXPECT_EQ(dns_list_find_by_id(head, &query), nullptr);
    EXPECT_EQ(dns_list_find_by_id(heads_[1], &query), heads_[1]);
    EXPECT_EQ(dns_list_find_by_id(nullptr, &query), nullptr);
}

}  // namespace
