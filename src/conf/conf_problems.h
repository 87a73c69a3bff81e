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

// The problems of c's values: a name_server that is no IPv4 address or is one of this
// machine's own (a forwarding loop); a cache, hosts or debug file that is there but is not
// a regular file; purge_time 0 or less (a warning: the next purge empties the cache); the
// 9.9.9.9 placeholder as name_server (a warning); a deny or lease file that is there but
// is not a regular file; a domain that is no DNS name. In table order.
std::vector<conf_problem> conf_value_problems(const config_record& c);
// The address c's name_server gives, at port: IPv6 text (with "%<interface>" for a
// link-local address), else IPv4 text as inet_addr reads it. False when it gives none.
bool conf_upstream_address(const config_record& c, int port, net_address* out);
// True when c's name_server gives no address at all. Whether it is one of the machine's
// own depends on where the daemon listens: the server decides that.
bool conf_upstream_refused(const config_record& c);
// True when domain (dots at either end ignored) is a DNS name the daemon can use.
bool conf_domain_usable(const char* domain);
// The row's value in from, as the printout writes it.
std::string conf_printed(const config_option& row, const config_record& from);
