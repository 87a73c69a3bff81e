/*
 * Turns the values of one configuration record into worded problems, each tied to its row in the
 * option table. conf_value_problems builds the list by appending from one check after another; the
 * name_server checks have to run first, because the placeholder warning depends on the list still
 * being empty. Files and addresses are tested against the machine as it is at the moment of the
 * call, so the same record can give different results later. The smaller functions answer single
 * questions about a value or return it as printed text.
 */
#include "conf/conf_problems.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/own_address.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "upstream/forward_zones.h"
#include "upstream/upstream_list.h"

namespace {

// The name must be that of a row in config_options: the lookup result is dereferenced without a
// null test. The reference points into that table, so conf_problem can keep its address.
const config_option& row_of(const char* name) { return *conf_find_option(name); }

std::string format(const char* fmt, const char* a, const char* b = "", const char* c = "") {
    // Room for three configuration texts plus 200 bytes of wording; snprintf cuts anything longer.
    // A format that uses fewer than three strings ignores the empty defaults.
    char text[3 * CONF_TEXT_SIZE + 200];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

}  // namespace

bool conf_upstream_refused(const config_record& c) { return upstream_parse_list(c.name_server).empty(); }

// A plain string test that never touches the system: "ppp0" gives true, "/run/ppp0" false, and an
// empty text true.
bool conf_ppp_dev_is_interface(const char* ppp_dev) { return std::strchr(ppp_dev, '/') == nullptr; }

namespace {

// The problems of the name_server list: each item that is no address, and each address of
// this machine's own.
void server_problems(const char* key, std::string_view text, std::vector<conf_problem>* out) {
    const config_option* row = &row_of(key);
    std::vector<upstream_parse_problem> problems;
    const std::vector<upstream_server> servers = upstream_parse_list(text, &problems);
    for (const upstream_parse_problem& p : problems) {
        // Compared by its full text, so this literal must stay equal to the parser's wording. If
        // they drift apart, the item is still reported, through the general form below.
        if (p.why == "neither an IPv4 address in dotted-quad form nor an IPv6 address") {
            out->push_back({row, format("%s: \"%s\" is neither an IPv4 address in dotted-quad form nor an IPv6 address",
                                        key, p.item.c_str()),
                            false});
        } else {
            out->push_back({row, format("%s: \"%s\": %s", key, p.item.c_str(), p.why.c_str()), false});
        }
    }
    // Counted before any message is written, since each one states the overall consequence. With
    // two parsed servers and one refused, 1 != 2 gives "asks the others"; with both refused, 2 ==
    // 2 gives the server failure. Items that did not parse are not in either number.
    std::size_t refused = 0;
    for (const upstream_server& s : servers) refused += upstream_refusal(s) ? 1 : 0;
    for (const upstream_server& s : servers) {
        if (!upstream_refusal(s)) continue;
        // Worded as before when it is the only server: then every miss fails.
        const char* consequence =
            refused == servers.size() ? "and answers every miss with a server failure" : "and asks the others";
        out->push_back({row,
                        format("%s: %s is an address of this machine: forwarding to it would loop, so the daemon "
                               "refuses it %s",
                               key, s.text.c_str(), consequence),
                        false});
    }
}

}  // namespace

std::vector<conf_problem> conf_value_problems(const config_record& c) {
    std::vector<conf_problem> out;
    server_problems("name_server", c.name_server, &out);
    // The comparison is by text, so a file that spells out the default address is warned about as
    // well.
    if (out.empty() && std::string_view{c.name_server} == default_config.name_server) {
        out.push_back({&row_of("name_server"),
                       format("warning: name_server is %s, the built-in placeholder (a public resolver): set your "
                              "provider's name server",
                              c.name_server),
                       true});
    }
    if (c.purge_time <= 0) {
        // The longest 32-bit value, -2147483648, needs 11 characters and the terminator.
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
        // An empty path means the setting is unused.
        if (f.path[0] == '\0') continue;
        if (const char* kind = non_regular_kind(f.path)) {
            char text[CONF_TEXT_SIZE + 120];
            std::snprintf(text, sizeof text, "%s %s: %s, not a regular file: the daemon cannot use it", f.key,
                          f.path, kind);
            out.push_back({&row_of(f.key), text, false});
        }
    }
    if (c.resolv_file[0] != '\0') {
        if (const char* kind = non_regular_kind(c.resolv_file)) {
            char text[CONF_TEXT_SIZE + 120];
            std::snprintf(text, sizeof text, "resolv_file %s: %s, not a regular file: the daemon cannot use it",
                          c.resolv_file, kind);
            out.push_back({&row_of("resolv_file"), text, false});
        }
    }
    std::vector<forward_zone_problem> zone_problems;
    const std::vector<forward_zone> zones = forward_zones_parse(c.forward_zones, &zone_problems);
    for (const forward_zone_problem& p : zone_problems)
        out.push_back({&row_of("forward_zones"), format("forward_zones: \"%s\": %s", p.item.c_str(), p.why.c_str()),
                       false});
    // Zones that parsed are checked even when other items failed. An address listed under two
    // zones is reported once for each.
    for (const forward_zone& z : zones) {
        for (const upstream_server& s : z.servers) {
            if (!upstream_refusal(s)) continue;
            out.push_back({&row_of("forward_zones"),
                           format("forward_zones: %s=%s is an address of this machine: forwarding to it would loop, "
                                  "so the daemon refuses it",
                                  z.domain.c_str(), s.text.c_str()),
                           false});
        }
    }
    // Table order: tls_ca_file's row comes before resolv_file's.
    if (c.tls_ca_file[0] != '\0' && non_regular_kind(c.tls_ca_file) == nullptr) {
        // Actually opening the file finds what the kind test does not report, such as a missing
        // file or denied permission. errno has to be read before another call can change it; the
        // descriptor closes at the end of the block.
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
    // Only the view is trimmed, not the stored value: ".lan." is judged as "lan", while dots
    // inside the name remain.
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
        // The stream must be closed before text is read, as that flushes it and makes the buffer
        // pointer final.
        std::fclose(stream);
        if (text) out = text;
    }
    // The buffer from open_memstream belongs to the caller. If the stream could not be opened,
    // text is still null, which free accepts, and the result is empty.
    std::free(text);
    return out;
}
