// Micro-benchmark of the per-query work of a cache hit: decode the received datagram,
// look the query up in the cache file, build the answer reply; and of the cache append,
// alone and in batches. No socket is involved.
//
// The cache file is a temporary file of N entries, "host<i>.bench.example <addr> <time>",
// with a distinct address per entry; the queries rotate over 1024 names (or addresses)
// spread evenly over the file, so the figure is the average over all file positions.
//
//   build-bench/bench/nubrik_bench_query [--benchmark_filter=A_hit]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cache/cache_store.h"
#include "conf/config.h"
#include "base/resource.h"
#include "base/text.h"
#include "dns/dns_message.h"
#include "dns/dns_rdata.h"

namespace {

constexpr int sample_count = 1024;

// The store every benchmark goes through, as the request loop has one.
cache_store store;

std::string entry_name(int i) { return "host" + std::to_string(i) + ".bench.example"; }

std::string entry_address(int i) {
    return "198." + std::to_string(18 + ((i >> 16) & 1)) + "." + std::to_string((i >> 8) & 255) +
           "." + std::to_string(i & 255);
}

std::string reversed_address(int i) {
    return std::to_string(i & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(18 + ((i >> 16) & 1)) + ".198.in-addr.arpa";
}

// A cache file of `entries` lines in a temporary directory, removed with the object.
class cache_fixture {
public:
    explicit cache_fixture(int entries) {
        std::array<char, 64> tmpl{};
        std::snprintf(tmpl.data(), tmpl.size(), "/tmp/nubrik-bench-XXXXXX");
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl.data();
        path_ = dir_ + "/cache";
        const file_ptr out(std::fopen(path_.c_str(), "w"));
        if (!out) std::abort();
        const long now = static_cast<long>(std::time(nullptr));
        for (int i = 0; i < entries; ++i) {
            std::fprintf(out.get(), "%s %s %ld\n", entry_name(i).c_str(), entry_address(i).c_str(),
                         now);
        }
    }
    cache_fixture(const cache_fixture&) = delete;
    cache_fixture& operator=(const cache_fixture&) = delete;
    ~cache_fixture() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// One fixture per size for the whole program run; the configuration points at it.
const cache_fixture& use_cache_of(int entries) {
    static std::map<int, std::unique_ptr<cache_fixture>> fixtures;
    auto& slot = fixtures[entries];
    if (!slot) slot = std::make_unique<cache_fixture>(entries);
    conf_defaults();  // daemon 1, no debug_file: the debug log goes nowhere
    std::snprintf(config.cache_file, sizeof config.cache_file, "%s", slot->path().c_str());
    return *slot;
}

// A query datagram for qname and qtype with the given ID, as a client sends it.
std::vector<std::uint8_t> make_query(const std::string& qname, std::uint16_t qtype,
                                     std::uint16_t id) {
    std::vector<std::uint8_t> msg = {static_cast<std::uint8_t>(id >> 8),
                                     static_cast<std::uint8_t>(id & 255),
                                     0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::array<std::uint8_t, 256> encoded{};
    const int len = dns_encode_name(qname.c_str(), encoded);
    if (len < 0) std::abort();
    msg.insert(msg.end(), encoded.begin(), encoded.begin() + len);
    const std::array<std::uint8_t, 4> tail = {static_cast<std::uint8_t>(qtype >> 8),
                                              static_cast<std::uint8_t>(qtype & 255), 0, 1};
    msg.insert(msg.end(), tail.begin(), tail.end());
    return msg;
}

// The queries of one run: sample_count names (or reversed addresses) spread over the file.
std::vector<std::vector<std::uint8_t>> make_queries(int entries, std::uint16_t qtype) {
    std::vector<std::vector<std::uint8_t>> queries;
    const int step = entries > sample_count ? entries / sample_count : 1;
    for (int k = 0; k < sample_count; ++k) {
        const int i = (k * step) % entries;
        const std::string qname = qtype == DNS_TYPE_PTR ? reversed_address(i) : entry_name(i);
        queries.push_back(make_query(qname, qtype, static_cast<std::uint16_t>(k)));
    }
    return queries;
}

// What the server keeps for one query: the decoded question, the cache's texts, the reply.
struct query_work {
    dns_question question;
    char ip[DNS_IP_SIZE];
    char name[DNS_NAME_SIZE];
    std::uint8_t reply[DNS_PACKET_SIZE];
    std::size_t reply_len;
};

// What the server does for a hit, minus the socket: decode the question, look it up,
// build the reply. Returns the lookup result so that a miss (a broken fixture) is visible
// in the counters; w->reply_len is the reply's length (0 when none was built).
int handle_query(query_work* w, std::span<const std::uint8_t> datagram, cache_batch* batch = nullptr) {
    w->reply_len = 0;
    if (dns_decode_question(datagram, &w->question) < 0) return -1;
    const dns_question& q = w->question;
    w->ip[0] = w->name[0] = '\0';
    int found = 0;
    if (q.type == DNS_TYPE_PTR) {
        dns_ptr_key(q, w->ip);
        found = store.lookup_ip(config.cache_file, w->ip, w->name, batch);
    } else {
        copy_text_cut(w->name, q.name);
        found = store.lookup_name(config.cache_file, w->name, w->ip, batch);
    }
    if (found == 1)
        w->reply_len = dns_build_answer_reply(datagram, q, q.type == DNS_TYPE_PTR ? w->name : w->ip, w->reply);
    return found;
}

// Queries handled per batch in the batched variants, as one drained receive gives them.
constexpr int batch_size = 32;

// batched: the queries go in batches of batch_size sharing one cache_batch, ended by the store.
void run_hits(benchmark::State& state, std::uint16_t qtype, bool batched = false) {
    const int entries = static_cast<int>(state.range(0));
    use_cache_of(entries);
    const auto queries = make_queries(entries, qtype);
    static query_work work;  // kept off the stack, as the server keeps its buffers
    // One query outside the timing: whatever the cache builds on first use of this file
    // belongs to start-up, not to the per-query cost.
    handle_query(&work, queries[0]);
    std::size_t next = 0;
    std::int64_t hits = 0;
    std::int64_t bytes = 0;
    static cache_batch batch;  // 16 KB, like req
    int in_batch = 0;
    for (auto _ : state) {
        if (batched) ++in_batch;
        const int found = handle_query(&work, queries[next], batched ? &batch : nullptr);
        if (batched && in_batch == batch_size) {
            store.end(batch);
            in_batch = 0;
        }
        hits += found == 1 ? 1 : 0;
        bytes += static_cast<std::int64_t>(work.reply_len);
        benchmark::DoNotOptimize(work.reply);
        next = next + 1 == queries.size() ? 0 : next + 1;
    }
    if (in_batch != 0) store.end(batch);
    state.counters["hit_ratio"] =
        benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
    state.counters["reply_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void BM_A_hit(benchmark::State& state) { run_hits(state, DNS_TYPE_A); }
void BM_PTR_hit(benchmark::State& state) { run_hits(state, DNS_TYPE_PTR); }
void BM_A_hit_batched(benchmark::State& state) { run_hits(state, DNS_TYPE_A, true); }

// Appends of new names to a cache file of 1 000 entries, state.range(0) per batch (1: no
// batch, every append on its own).
void BM_append(benchmark::State& state) {
    const int per_batch = static_cast<int>(state.range(0));
    const cache_fixture file(1000);
    conf_defaults();
    std::snprintf(config.cache_file, sizeof config.cache_file, "%s", file.path().c_str());
    char ip[DNS_IP_SIZE];
    store.lookup_name(config.cache_file, "host0.bench.example", ip);  // the index is built outside the timing
    static cache_batch batch;
    std::int64_t n = 0;
    int in_batch = 0;
    for (auto _ : state) {
        if (per_batch > 1) ++in_batch;
        const std::string name = "new" + std::to_string(n++) + ".bench.example";
        store.append(config.cache_file, name.c_str(), "198.18.200.1", per_batch > 1 ? &batch : nullptr);
        if (per_batch > 1 && in_batch == per_batch) {
            store.end(batch);
            in_batch = 0;
        }
    }
    if (in_batch != 0) store.end(batch);
    state.SetItemsProcessed(state.iterations());
}

// A miss reads the whole file: the worst case of a file scan.
void BM_A_miss(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    use_cache_of(entries);
    const auto query = make_query("absent.bench.example", DNS_TYPE_A, 7);
    static query_work work;
    handle_query(&work, query);  // first use of the file outside the timing, as above
    std::int64_t misses = 0;
    for (auto _ : state) {
        misses += handle_query(&work, query) == 0 ? 1 : 0;
        benchmark::DoNotOptimize(work.ip);
    }
    state.counters["miss_ratio"] =
        benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

// The address an upstream answer gives (what a miss's answer is admitted by): an answer of
// state.range(0) A records for the question's name, behind a CNAME when state.range(1) is 1,
// names compressed as servers send them.
void BM_answer_address(benchmark::State& state) {
    const int addresses = static_cast<int>(state.range(0));
    const bool alias = state.range(1) == 1;
    std::vector<std::uint8_t> m = make_query("www.bench.example", DNS_TYPE_A, 7);
    m.resize(12 + 19 + 4);  // header and question, no OPT
    m[2] = 0x81;
    m[3] = 0x80;
    const auto put16 = [&](unsigned v) {
        m.push_back(static_cast<std::uint8_t>(v >> 8));
        m.push_back(static_cast<std::uint8_t>(v));
    };
    const auto record = [&](std::initializer_list<std::uint8_t> owner, unsigned type,
                            std::initializer_list<std::uint8_t> rdata) {
        m.insert(m.end(), owner);
        put16(type);
        put16(1);
        put16(0);
        put16(300);
        put16(static_cast<unsigned>(rdata.size()));
        m.insert(m.end(), rdata);
    };
    std::uint8_t owner_hi = 0xC0, owner_lo = 0x0C;
    if (alias) {
        // www.bench.example CNAME edge.bench.example (edge + pointer to "bench.example" at 16).
        record({0xC0, 0x0C}, DNS_TYPE_CNAME, {4, 'e', 'd', 'g', 'e', 0xC0, 0x10});
        owner_lo = static_cast<std::uint8_t>(12 + 19 + 4 + 12);  // the CNAME's RDATA
    }
    for (int i = 0; i < addresses; ++i)
        record({owner_hi, owner_lo}, DNS_TYPE_A, {198, 18, 0, static_cast<std::uint8_t>(i + 1)});
    m[7] = static_cast<std::uint8_t>(addresses + (alias ? 1 : 0));
    char ip[DNS_IP_SIZE];
    std::uint32_t ttl = 0;
    std::int64_t found = 0;
    for (auto _ : state) {
        found += dns_answer_address(m, ip, &ttl);
        benchmark::DoNotOptimize(ip);
    }
    if (found != state.iterations()) state.SkipWithError("no address found");
    state.SetItemsProcessed(state.iterations());
}

// RDATA as the cache keeps it: the text written for a record, and that text read back into
// a buffer used again (as a reply is built from a cache line). state.range(0) picks the record.
struct rdata_case {
    std::uint16_t type;
    const char* text;
};
constexpr rdata_case rdata_cases[] = {
    {DNS_TYPE_MX, "10 mail.bench.example."},
    {DNS_TYPE_TXT, "\"v=spf1\\032include:_spf.bench.example\\032~all\""},
    {DNS_TYPE_HTTPS, "1 . alpn=h2,h3 ipv4hint=198.18.0.1,198.18.0.2 ipv6hint=fd00::1"},
    {DNS_TYPE_SOA, "ns1.bench.example. hostmaster.bench.example. 2018074189 7200 3600 1209600 300"},
};

void BM_rdata_text(benchmark::State& state) {
    const rdata_case& c = rdata_cases[state.range(0)];
    const auto rdata = dns_rdata_parse(c.type, c.text);
    if (!rdata) std::abort();
    std::string line;
    for (auto _ : state) {
        line.clear();
        dns_rdata_append_text(c.type, *rdata, line);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetLabel(dns_type_name(c.type));
    state.SetItemsProcessed(state.iterations());
}

void BM_rdata_parse(benchmark::State& state) {
    const rdata_case& c = rdata_cases[state.range(0)];
    std::vector<std::uint8_t> wire;
    wire.reserve(512);
    for (auto _ : state) {
        wire.clear();
        if (!dns_rdata_parse_into(c.type, c.text, wire)) std::abort();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetLabel(dns_type_name(c.type));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_A_hit)->Arg(1000)->Arg(100000);
BENCHMARK(BM_PTR_hit)->Arg(1000)->Arg(100000);
BENCHMARK(BM_A_miss)->Arg(1000)->Arg(100000);
BENCHMARK(BM_A_hit_batched)->Arg(1000)->Arg(100000);
BENCHMARK(BM_append)->Arg(1)->Arg(batch_size)->Iterations(100000);
BENCHMARK(BM_answer_address)->Args({1, 0})->Args({4, 1});
BENCHMARK(BM_rdata_text)->DenseRange(0, 3);
BENCHMARK(BM_rdata_parse)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
