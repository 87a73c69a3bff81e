/*
 * Builds DNS replies, reads and polls files, opens UDP sockets in a network namespace and runs
 * programs for the tests. Record builders turn address text into rdata that make_answer appends to
 * a copy of the query. The process helpers share a directory: spawn_program sends the child's
 * output to files there, and collect must get the same directory to read them back. The namespace
 * belongs to the process for the rest of its life, so it has to be entered before the sockets
 * meant to live in it are opened.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/resource.h"

answer_record a_record(const char* ip, std::string_view owner) {
    const std::uint32_t addr = ipv4(ip);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&addr);
    answer_record r{DNS_TYPE_A, bytes(p, p + 4)};
    if (!owner.empty()) r.owner = wire_name(owner);
    return r;
}

answer_record aaaa_record(const char* ip, std::string_view owner) {
    in6_addr addr{};
    // ADD_FAILURE marks the test as failed but does not stop it.
    if (inet_pton(AF_INET6, ip, &addr) != 1) ADD_FAILURE() << "no IPv6 address: " << ip;
    answer_record r{DNS_TYPE_AAAA, bytes(addr.s6_addr, addr.s6_addr + 16)};
    if (!owner.empty()) r.owner = wire_name(owner);
    return r;
}

bytes make_answer(const bytes& query, unsigned rcode, const std::vector<answer_record>& records) {
    bytes a = query;
    // The opcode and RD bits survive here, while the next byte is overwritten whole: flags 01 00
    // with rcode 3 become 81 83. The query must hold at least a 12-byte header.
    a[2] = static_cast<std::uint8_t>(a[2] | 0x80);
    a[3] = static_cast<std::uint8_t>(0x80 | rcode);
    a[6] = static_cast<std::uint8_t>(records.size() >> 8);
    a[7] = static_cast<std::uint8_t>(records.size());
    // Records go at the very end, so they directly follow the question only when the query ends
    // there.
    for (const auto& r : records) append(a, record_bytes(r.owner, r.type, r.rdata, r.ttl));
    return a;
}

std::string numbered(std::string_view prefix, unsigned long n, std::string_view suffix) {
    std::string out{prefix};
    out.append(std::to_string(n)).append(suffix);
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    // Stepping by one finds overlaps: "aa" occurs twice in "aaa".
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        // Keeping the LF means the pieces join back to the exact text: "a\n\nb" gives "a\n", "\n"
        // and "b". Empty text gives no lines.
        const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

bool wait_for_text(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
        // A file that does not exist yet reads as "", so waiting may begin before the writer has
        // created it.
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

scratch_dir::scratch_dir(const std::string& tag) {
    // The test info is null when no test is running, as during suite setup.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "-" + info->name() : "none";
    for (char& c : name)
        if (c == '/') c = '_';
    path_ = fs::temp_directory_path() / ("nubrik-" + tag + "-" + std::to_string(::getpid()) + "-" + name);
    // Two objects with the same tag in one test get the same path, and the second empties the
    // first's directory.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

bool enter_private_netns() {
    // The static runs this once and keeps the result, so a failure is also final. unshare moves
    // the calling thread; threads it starts later inherit the namespace.
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const unique_fd s{::socket(AF_INET, SOCK_DGRAM, 0)};
        if (s.get() < 0) return false;
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        // A new namespace starts with its loopback down. The current flags are read first so that
        // only IFF_UP is added.
        if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
    }();
    return entered;
}

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = ipv4(ip);
    return a;
}

std::uint32_t ipv4(const char* ip) {
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    return a.s_addr;
}

int bound_socket(const char* ip, int port) {
    unique_fd s{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.get() < 0) return -1;
    const sockaddr_in a = address(ip, port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
    // A missing datagram fails the test instead of hanging it.
    timeval limit{5, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int size = 1 << 20;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // From here the caller owns the descriptor and must close it; the early returns leave that to
    // unique_fd.
    return s.release();
}

int port_of(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

bool has_no_port(int fd) {
    // Must come first: getsockname fails on a closed descriptor, which would give false.
    if (is_closed(fd)) return true;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) return false;
    if (local.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(local).sin_port == 0;
    if (local.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(local).sin6_port == 0;
    return false;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;  // the iterator's own descriptor is counted the same way every time
}

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into words, which must be complete by now: growing it could move the
    // strings.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in_fd = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the test process's exit handlers and does not flush its copied stdio
        // buffers. Status 125 means a file could not be opened, 126 that exec failed.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(125);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    return pid;
}

run_result collect(pid_t pid, const fs::path& dir) {
    run_result r;
    // The process is reaped before its group is killed, so the status is its own and not that of
    // the SIGKILL. The kill precedes reading the files, so that leftover children stop writing to
    // them.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ::kill(-pid, SIGKILL);
    // Exit code 3 gives status 3 and signal 0; death by SIGTERM leaves status at -1 and sets
    // signal to 15.
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.out = slurp(dir / "stdout");
    r.err = slurp(dir / "stderr");
    return r;
}

pid_t spawn_nubrik(const std::vector<std::string>& args, const fs::path& dir) {
    return spawn_program(NUBRIK_BINARY, args, dir);
}

// Each run truncates the output files, so programs running at the same time need separate
// directories.
run_result run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
    return collect(spawn_program(program, args, dir), dir);
}

run_result run_nubrik(const std::vector<std::string>& args, const fs::path& dir) {
    return run_program(NUBRIK_BINARY, args, dir);
}
