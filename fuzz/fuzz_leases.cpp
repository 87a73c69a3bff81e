// Feeds arbitrary bytes to the lease file reader as a lease file. Checks that every lease
// it gives has a valid host name (folded) and a canonical address of its family, has not
// ended, and that no two leases share an address; that every skipped name is really no
// valid name; and that the table built from them finds each lease by name (the longest-
// lasting of a name's family) and by address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "local/local_names.h"

namespace {

constexpr std::int64_t NOW = 1'800'000'000;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const lease_read got = local_read_leases(text, NOW);
    std::set<std::string> addresses;
    for (const lease& l : got.leases) {
        check(local_valid_name(l.name) && local_folded(l.name) == l.name);
        unsigned char bytes[16];
        char again[INET6_ADDRSTRLEN];
        check(inet_pton(l.v6 ? AF_INET6 : AF_INET, l.address.c_str(), bytes) == 1);
        check(inet_ntop(l.v6 ? AF_INET6 : AF_INET, bytes, again, sizeof again) != nullptr && l.address == again);
        check(l.expires == 0 || l.expires > NOW);
        check(addresses.insert(l.address).second);
    }
    for (const std::string& name : got.invalid) {
        std::string_view n = name;
        if (n.size() > 1 && n.back() == '.') n.remove_suffix(1);
        check(!local_valid_name(n));
    }
    check(!got.leases.empty() || got.format != lease_format::none || got.invalid.empty());

    lease_table table;
    table.assign(got.leases, "lan");
    for (const lease& l : got.leases) {
        const lease_answer by_name = table.find_name(l.name, l.v6, NOW);
        check(by_name.found && !by_name.text.empty() && by_name.ttl > 0 && by_name.ttl <= LOCAL_TTL_MAX);
        const lease_answer by_address = table.find_address(l.address, NOW);
        check(by_address.found && (by_address.text == l.name || by_address.text == l.name + ".lan"));
        if (l.name.find('.') == std::string::npos) check(table.find_name(l.name + ".LAN", l.v6, NOW).found);
        // Once the lease has ended it is answered no more.
        if (l.expires != 0) check(!table.find_address(l.address, l.expires).found);
    }
    return 0;
}
