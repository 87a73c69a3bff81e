#include "daemon/command_line.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/debug_log.h"
#include "conf/config.h"
#include "daemon/server.h"

void usage(const char* prog, const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fprintf(stderr, "usage : %s [-c <config-file>] [-d] [-h] [-P]\n", prog);
    std::fprintf(stderr, "\t-c <config-file>\tread configuration from <config-file>\n");
    std::fprintf(stderr, "\t-d \t\trun in debug (=non-daemon) mode.\n");
    std::fprintf(stderr, "\t-P \t\tprint configuration on stdout and exit.\n");
    std::fprintf(stderr, "\t-h \t\tthis message.\n");
}

dns_start get_options(int argc, char** argv) {
    const char* const prog = argc > 0 ? argv[0] : "nubrik";
    bool foreground = false;
    bool print = false;
    conf_defaults();
    // Full reset of the scanner, so that the command line is scanned from its start even
    // when get_options has run before in this process.
    optind = 0;
    int opt;
    // The leading '+' keeps the GNU scanner from permuting: the scan stops at the first word
    // that is not an option, as POSIX getopt does.
    while ((opt = getopt(argc, argv, "+c:dhP")) != -1) {
        switch (opt) {
            case 'c': conf_load(optarg); break;
            case 'd': foreground = true; break;
            case 'P': print = true; break;
            default: usage(prog, ""); return dns_start::usage;
        }
    }
    if (foreground) config.daemon = 0;
    if (print) {
        conf_print();
        return dns_start::printed;
    }
    return dns_start::serve;
}

void sig_hup(int /*signo*/) { dns_hup_pending = 1; }

int dns_install_hangup() {
    struct sigaction action{};
    action.sa_handler = sig_hup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the hang-up must end the wait
    if (sigaction(SIGHUP, &action, nullptr) < 0) {
        debug_perror("sigaction");
        return -1;
    }
    return 0;
}

namespace {

void sig_usr1(int /*signo*/) { dns_stats_pending = 1; }

}  // namespace

int dns_install_statistics_signal() {
    struct sigaction action{};
    action.sa_handler = sig_usr1;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the line is written when the wait ends
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) < 0 || sigaction(SIGUSR2, &ignore, nullptr) < 0) {
        debug_perror("sigaction");
        return -1;
    }
    return 0;
}
