/*
 * Counts names in one list while a second hands them out. A note raises the count of the entry its
 * index finds, or appends a new one. Starting moves the whole list into the queue, which drops
 * whatever the previous queue still held, and sorts it by count.
 */
#include "upstream/warm_up.h"

#include <algorithm>

#include "base/text.h"

void warm_up_list::note(std::string_view name, std::uint16_t type) {
    if (name.empty()) return;
    std::string key = std::to_string(type) + ' ';
    for (const char c : name) key += ascii_fold(c);
    if (const auto it = index_.find(key); it != index_.end()) {
        ++noted_[it->second].count;
        return;
    }
    if (noted_.size() >= WARM_UP_MAX) return;
    index_.emplace(std::move(key), noted_.size());
    noted_.push_back({std::string{name}, type, 1, noted_.size()});
}

void warm_up_list::start() {
    queue_ = std::move(noted_);
    noted_.clear();
    index_.clear();
    taken_ = 0;
    // The sort must be stable: equal counts then keep the order of noting.
    std::stable_sort(queue_.begin(), queue_.end(), [](const item& a, const item& b) { return a.count > b.count; });
}

bool warm_up_list::next(std::string* name, std::uint16_t* type) {
    if (taken_ >= queue_.size()) return false;
    *name = std::move(queue_[taken_].name);
    *type = queue_[taken_].type;
    if (++taken_ == queue_.size()) {
        queue_.clear();
        taken_ = 0;
    }
    return true;
}

void warm_up_list::clear() {
    index_.clear();
    noted_.clear();
    queue_.clear();
    taken_ = 0;
}
