// Per-domain servers: a question at or under a listed domain is asked of that domain's
// servers instead of the upstream list. Written as one comma-separated list in which an
// item with '=' begins a domain and an item without one adds a server to the domain before:
//
//     corp.example=10.1.1.1,10.1.1.2,fritz.box=192.168.178.1
//
// Domains compare with A-Z folded and a trailing dot ignored; the longest listed domain a
// name lies at or under wins (a.corp.example=... beats corp.example=... for x.a.corp.example).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/upstream_list.h"

// Most domains one table holds; further ones are reported and left out.
inline constexpr std::size_t FORWARD_ZONES_MAX = 32;

struct forward_zone {
    std::string domain;  // lower case (A-Z folded), no trailing dot
    std::vector<upstream_server> servers;
};

// One item of the setting that could not be used, worded for a log line or the checker.
struct forward_zone_problem {
    std::string item;
    std::string why;
};

// The domains of text in the order given, each with at least one server. Problems (a
// server before any domain, an empty or malformed domain, a domain given twice, an
// unusable server, a domain left without servers) go to *problems when given.
std::vector<forward_zone> forward_zones_parse(std::string_view text,
                                              std::vector<forward_zone_problem>* problems = nullptr);
// The index in zones of the longest domain name lies at or under (name in presentation
// form, any case, with or without its trailing dot), or -1.
int forward_zones_match(const std::vector<forward_zone>& zones, std::string_view name);
