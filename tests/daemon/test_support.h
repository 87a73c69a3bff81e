// Helpers shared by the daemon tests: a private network namespace for the test process,
// a scratch directory, and running the nubrik binary with its output captured.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Moves the test process into a network namespace of its own (once) and brings its
// loopback up, so that sockets on port 53 and traffic between 127.0.0.x addresses stay
// inside it. False when that is not possible (not root, no namespaces).
inline bool enter_private_netns() {
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return false;
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        ::close(s);
        return up;
    }();
    return entered;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// A scratch directory named after the running test, removed again at the end.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = fs::temp_directory_path() / ("nubrik-" + tag + "-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~scratch_dir() { fs::remove_all(path_); }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& leaf) const { return path_ / leaf; }

private:
    fs::path path_;
};

// Closes a descriptor at the end of its scope.
class fd_guard {
public:
    explicit fd_guard(int fd) noexcept : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct run_result {
    int status = -1;       // exit status, or -1 when ended by a signal
    int signal = 0;        // the ending signal, or 0
    std::string out;
    std::string err;
};

// Starts the program with args in a process group of its own (so that a daemon that
// detached by mistake can still be ended with the group); stdout and stderr go to files in dir.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in_fd = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(125);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    return pid;
}

// Starts the nubrik binary as spawn_program does.
inline pid_t spawn_nubrik(const std::vector<std::string>& args, const fs::path& dir) {
    return spawn_program(NUBRIK_BINARY, args, dir);
}

// Waits for the process started by spawn_program, then ends whatever is left in its group.
inline run_result collect(pid_t pid, const fs::path& dir) {
    run_result r;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ::kill(-pid, SIGKILL);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.out = slurp(dir / "stdout");
    r.err = slurp(dir / "stderr");
    return r;
}

// Runs the program to its end.
inline run_result run_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
    return collect(spawn_program(program, args, dir), dir);
}

// Runs the nubrik binary to its end.
inline run_result run_nubrik(const std::vector<std::string>& args, const fs::path& dir) {
    return run_program(NUBRIK_BINARY, args, dir);
}

// Waits (bounded) until the file holds text; true when it does.
inline bool wait_for_text(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace test_support
