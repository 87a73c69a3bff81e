// A second opinion on the replies: each built reply is written to a file and parsed by
// dnspython (Debian's python3-dnspython under /usr/bin/python3), a parser written by
// others. The test is skipped, saying why, when that parser is not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dns/dns_message.h"
#include "support/test_support.h"

namespace {

// Compares the reply builders with an independent parser. Each row's query is turned into a reply
// and saved to a file of its own; one Python process then reads the files in row order and prints
// a line for each. The expected lines are joined in the same order, and the two texts are compared
// as a whole.
constexpr const char* PYTHON = "/usr/bin/python3";

// Prints one line per file: id, flag word (RCODE bits included), rcode, each question, each answer in text form.
constexpr const char* PARSER = R"(import sys
import dns.message, dns.rcode
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = dns.message.from_wire(f.read())
    parts = ['id=%d' % m.id, 'flags=%04x' % m.flags, 'rcode=%s' % dns.rcode.to_text(m.rcode())]
    parts += ['q=%s' % q.to_text() for q in m.question]
    parts += ['a=%s' % a.to_text() for a in m.answer]
    parts += ['ar=%d' % len(m.additional), 'edns=%d' % m.edns]
    print(' | '.join(parts))
)";

// A stream from popen has to be closed with pclose, which also waits for the child process.
struct pipe_closer {
    void operator()(std::FILE* f) const noexcept { pclose(f); }
};

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers judge by the text alone.
std::string run(const std::string& command) {
    std::unique_ptr<std::FILE, pipe_closer> out{popen(command.c_str(), "r")};
    if (!out) return "";
    std::string text;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out.get())) text.append(chunk, n);
    return text;
}

bool dnspython_available() {
    // Python is started only if the file can be executed. A failed import prints nothing to
    // standard output, so the comparison with ok fails.
    return access(PYTHON, X_OK) == 0 &&
           run(std::string(PYTHON) + " -c 'import dns.message; print(\"ok\")' 2>/dev/null") == "ok\n";
}

TEST(Dnspython, ParsesEveryReplyAsBuilt) {
    if (!dnspython_available())
        GTEST_SKIP() << "python3-dnspython is not installed for " << PYTHON
                     << " (apt-get install python3-dnspython); the replies were not cross-checked";

    bytes edns_query = query_a;
    // The low byte of ARCOUNT, which has to count the OPT record appended next.
    edns_query[11] = 1;
    append(edns_query, opt_record);
    bytes aaaa_query = header(0x0100, 1, 0);
    append(aaaa_query, question_bytes("host.lan", DNS_TYPE_AAAA));

    struct row {
        const char* name;
        bytes query;
        const char* found;  // the cache's text; null: the error reply
        std::string expected;
    };
    // The TTL of 10000 is 0x2710 on the wire, and id 4660 is the 0x1234 that header() writes.
    // dnspython keeps the OPT record out of the additional section, so ar stays 0 and edns shows
    // its version, or -1 without one. The AAAA row has no a= part, as an IPv4 address cannot
    // answer it.
    const row rows[] = {
        {"A answer", query_a, "10.0.0.1",
         "id=42 | flags=8180 | rcode=NOERROR | q=ftp.example.com. IN A | a=ftp.example.com. 10000 IN A 10.0.0.1 | ar=0 | edns=-1"},
        {"PTR answer", query_ptr, "host.lan",
         "id=43 | flags=8180 | rcode=NOERROR | q=1.0.0.10.in-addr.arpa. IN PTR | "
         "a=1.0.0.10.in-addr.arpa. 10000 IN PTR host.lan. | ar=0 | edns=-1"},
        {"A error", query_a, nullptr,
         "id=42 | flags=8182 | rcode=SERVFAIL | q=ftp.example.com. IN A | ar=0 | edns=-1"},
        {"EDNS query answered with an OPT record of nubrik's", edns_query, "192.168.7.9",
         "id=42 | flags=8180 | rcode=NOERROR | q=ftp.example.com. IN A | a=ftp.example.com. 10000 IN A 192.168.7.9 | "
         "ar=0 | edns=0"},
        {"EDNS query refused with its OPT record", edns_query, nullptr,
         "id=42 | flags=8182 | rcode=SERVFAIL | q=ftp.example.com. IN A | ar=0 | edns=0"},
        {"AAAA hit", aaaa_query, "10.0.0.1",
         "id=4660 | flags=8180 | rcode=NOERROR | q=host.lan. IN AAAA | ar=0 | edns=-1"},
    };

    // The process id keeps test programs running at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::path(testing::TempDir()) / ("nubrik-dnspython-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string command = std::string(PYTHON) + " " + (dir / "parse.py").string();
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before Python runs.
    std::ofstream(dir / "parse.py") << PARSER;
    std::string expected;
    int index = 0;
    for (const row& r : rows) {
        const bytes reply = r.found ? answer_reply(r.query, r.found) : error_reply(r.query);
        const std::filesystem::path file = dir / ("reply" + std::to_string(index++) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(reply.data()), static_cast<std::streamsize>(reply.size()));
        command += " " + file.string();
        expected += r.expected + "\n";
    }
    // Error output is merged in, so a traceback from the parser shows up in the failed comparison.
    const std::string parsed = run(command + " 2>&1");
    // Removed before the comparison, so the files go whether it passes or fails.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(parsed, expected);
}

}  // namespace
