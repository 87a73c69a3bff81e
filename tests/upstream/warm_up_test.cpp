// The names asked while the link was down: most asked first, each once, bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/warm_up.h"

namespace {

std::vector<std::string> drain(warm_up_list& w) {
    std::vector<std::string> out;
    std::string name;
    std::uint16_t type = 0;
    while (w.next(&name, &type)) out.push_back(std::to_string(type) + " " + name);
    return out;
}

TEST(WarmUp, MostAskedFirstTiesInOrderEachOnce) {
    warm_up_list w;
    for (const char* n : {"a.test", "b.test", "B.TEST", "c.test", "b.test", "c.test", "d.test"}) w.note(n, 1);
    w.note("a.test", 28);
    EXPECT_EQ(w.noted(), 5u);
    w.start();
    EXPECT_EQ(w.noted(), 0u);
    EXPECT_EQ(w.queued(), 5u);
    EXPECT_EQ(drain(w), (std::vector<std::string>{"1 b.test", "1 c.test", "1 a.test", "1 d.test", "28 a.test"}));
    EXPECT_EQ(w.queued(), 0u);
    EXPECT_TRUE(drain(w).empty());
    // Noting while the queue drains starts a new round.
    w.note("e.test", 1);
    w.start();
    EXPECT_EQ(drain(w), (std::vector<std::string>{"1 e.test"}));
}

TEST(WarmUp, BoundedToTheFirstNamesAsked) {
    warm_up_list w;
    for (std::size_t i = 0; i < WARM_UP_MAX + 10; ++i) w.note("n" + std::to_string(i) + ".test", 1);
    w.note("n0.test", 1);  // a kept one still counts
    EXPECT_EQ(w.noted(), WARM_UP_MAX);
    w.start();
    const auto names = drain(w);
    ASSERT_EQ(names.size(), WARM_UP_MAX);
    EXPECT_EQ(names.front(), "1 n0.test");
    w.note("x.test", 1);
    w.clear();
    EXPECT_EQ(w.noted(), 0u);
}

}  // namespace
