// The values in force that the daemon cannot use as they stand, worded once for both
// readers: the checker (with the line that set them) and the daemon's system log at
// start-up and at every reload (with the file's name).
#pragma once

#include "base/net_address.h"

#include <string>
#include <vector>

#include "conf/config.h"

struct conf_problem {
    const config_option* row;  // the setting it is about
    std::string text;          // "<key>: ..." or "<key> <value>: ..."
    bool warning;              // worth saying, but the value works as written
};

// The problems of c's values: an item of name_server that is no IPv4 or IPv6 address or
// is one of this machine's own (a forwarding loop); a cache, hosts, debug or resolv file
// that is there but is not a regular file; purge_time 0 or less (a warning: the next purge
// empties the cache); the 9.9.9.9 placeholder as name_server (a warning); a deny or lease
// file that is there but is not a regular file; a domain that is no DNS name; each item of
// forward_zones that cannot be used, and each of its servers that is this machine's own.
// In table order.
std::vector<conf_problem> conf_value_problems(const config_record& c);
// True when c's name_server gives no address at all. Whether one is of the machine's own
// depends on where the daemon listens: the server decides that.
bool conf_upstream_refused(const config_record& c);
// True when ppp_dev names a network interface (it holds no '/') rather than a file.
bool conf_ppp_dev_is_interface(const char* ppp_dev);
// True when domain (dots at either end ignored) is a DNS name the daemon can use.
bool conf_domain_usable(const char* domain);
// The row's value in from, as the printout writes it.
std::string conf_printed(const config_option& row, const config_record& from);
