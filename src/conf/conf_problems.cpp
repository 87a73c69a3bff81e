#include "conf/conf_problems.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "base/own_address.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/upstream_item.h"

namespace {

const config_option& row_of(const char* name) { return *conf_find_option(name); }

std::string format(const char* fmt, const char* a, const char* b = "") {
    char text[2 * CONF_TEXT_SIZE + 200];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

}  // namespace

bool conf_upstream_address(const config_record& c, int port, net_address* out) {
    // The address is what comes before a TLS upstream's port, name and pin.
    upstream_item item;
    std::string why;
    if (!parse_upstream_item(c.name_server, &item, &why)) return false;
    const int at = item.tls ? item.port : port;
    if (item.address.find(':') != std::string_view::npos) return net_address::parse(item.address, out, at);
    // The forms inet_addr reads (a dotted quad, or fewer parts), as ever.
    const std::string text(item.address);
    const in_addr_t v4 = inet_addr(text.c_str());
    if (v4 == INADDR_NONE) return false;
    *out = net_address::ipv4(v4, at);
    return true;
}

bool conf_upstream_refused(const config_record& c) {
    net_address unused;
    return !conf_upstream_address(c, 0, &unused);
}

std::vector<conf_problem> conf_value_problems(const config_record& c) {
    std::vector<conf_problem> out;
    net_address parsed;
    upstream_item item;
    std::string tls_why;
    const bool tls_ok = parse_upstream_item(c.name_server, &item, &tls_why);
    const bool v6 = item.address.find(':') != std::string_view::npos && net_address::parse(item.address, &parsed);
    if (!tls_ok) {
        out.push_back({&row_of("name_server"), format("name_server: \"%s\": %s", c.name_server, tls_why.c_str()),
                       false});
    } else if (!v6 && !net_address::parse(item.address, &parsed)) {
        out.push_back({&row_of("name_server"),
                       format("name_server: \"%s\" is neither an IPv4 address in dotted-quad form nor an IPv6 address",
                              c.name_server),
                       false});
    } else if (v6 ? is_own_ipv6(parsed.ipv6_addr()) : is_own_ipv4(parsed.ipv4_addr())) {
        out.push_back({&row_of("name_server"),
                       format("name_server: %s is an address of this machine: forwarding to it would loop, so the "
                              "daemon refuses it and answers every miss with a server failure",
                              c.name_server),
                       false});
    } else if (std::string_view{c.name_server} == default_config.name_server) {
        out.push_back({&row_of("name_server"),
                       format("warning: name_server is %s, the built-in placeholder (a public resolver): set your "
                              "provider's name server",
                              c.name_server),
                       true});
    }
    if (c.purge_time <= 0) {
        char value[16];
        std::snprintf(value, sizeof value, "%d", c.purge_time);
        out.push_back({&row_of("purge_time"),
                       format("warning: purge_time %s: the next purge empties the cache", value), true});
    }
    const struct {
        const char* key;
        const char* path;
    } files[] = {{"deny_file", c.deny_file},
                 {"cache_file", c.cache_file},
                 {"hosts_file", c.hosts_file},
                 {"dhcp_lease_file", c.dhcp_lease_file},
                 {"debug_file", c.debug_file},
                 {"tls_ca_file", c.tls_ca_file}};
    for (const auto& f : files) {
        if (f.path[0] == '\0') continue;
        if (const char* kind = non_regular_kind(f.path)) {
            char text[CONF_TEXT_SIZE + 120];
            std::snprintf(text, sizeof text, "%s %s: %s, not a regular file: the daemon cannot use it", f.key,
                          f.path, kind);
            out.push_back({&row_of(f.key), text, false});
        }
    }
    if (c.tls_ca_file[0] != '\0' && non_regular_kind(c.tls_ca_file) == nullptr) {
        const unique_fd ca = open_regular(c.tls_ca_file, O_RDONLY);
        if (ca.get() < 0) {
            char text[CONF_TEXT_SIZE + 160];
            std::snprintf(text, sizeof text, "tls_ca_file %s: %s: no TLS upstream can be verified, so none is asked",
                          c.tls_ca_file, std::strerror(errno));
            out.push_back({&row_of("tls_ca_file"), text, false});
        }
    }
    if (c.domain[0] != '\0' && !conf_domain_usable(c.domain)) {
        out.push_back({&row_of("domain"),
                       format("domain: \"%s\" is no DNS name (labels of letters, digits and '-' between dots): "
                              "the daemon uses no domain",
                              c.domain),
                       false});
    }
    return out;
}

bool conf_domain_usable(const char* domain) {
    std::string_view d{domain};
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    return valid_host_name(d);
}

std::string conf_printed(const config_option& row, const config_record& from) {
    char* text = nullptr;
    std::size_t size = 0;
    std::string out;
    if (std::FILE* stream = open_memstream(&text, &size)) {
        row.print(stream, from);
        std::fclose(stream);
        if (text) out = text;
    }
    std::free(text);
    return out;
}
