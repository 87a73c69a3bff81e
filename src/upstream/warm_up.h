// The names asked while the link was down, to be refreshed once it is up again: each name
// and type (A or AAAA) with how often it was asked, at most WARM_UP_MAX of them (the first
// ones asked; later new names are not kept). When the link comes up they are handed out
// most asked first (ties: asked first, first), each once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr std::size_t WARM_UP_MAX = 256;

class warm_up_list {
public:
    // name (any case) and type were asked while the link was down.
    void note(std::string_view name, std::uint16_t type);
    // The link came up: what was noted becomes the queue, most asked first; noting starts
    // afresh.
    void start();
    // The next name and type of the queue; false when it is empty.
    bool next(std::string* name, std::uint16_t* type);
    // Names noted since the last start, and names still queued.
    std::size_t noted() const noexcept { return noted_.size(); }
    std::size_t queued() const noexcept { return queue_.size() - taken_; }
    // Forgets both.
    void clear();

private:
    struct item {
        std::string name;
        std::uint16_t type;
        std::uint64_t count;
        std::size_t order;
    };
    std::unordered_map<std::string, std::size_t> index_;  // folded type and name -> noted_ position
    std::vector<item> noted_;
    std::vector<item> queue_;
    std::size_t taken_ = 0;
};
