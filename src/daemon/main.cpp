// The nubrik entry point: configuration and command line, hang-up handler, socket and
// start-up purge, detaching, then the server for the rest of the process's life. The
// only place the process ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/debug_log.h"
#include "base/system_log.h"
#include "conf/config.h"
#include "daemon/command_line.h"
#include "daemon/server.h"

namespace {

// Points descriptors 0, 1 and 2 at /dev/null. Left closed, they would be handed out to the
// next files opened (cache, debug log), and anything written to stdout or stderr would
// land in those files.
void detach_standard_streams() {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (null_fd != fd) ::dup2(null_fd, fd);
    }
    if (null_fd > 2) ::close(null_fd);
}

// One for the process's life; too large for the stack.
dns_server server;

}  // namespace

int main(int argc, char** argv) {
    // Line by line, so that "Lotsa answers" reaches a file or pipe when it is printed, not
    // when a buffer fills (the daemon is ended by a signal and never flushes).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    switch (get_options(argc, argv)) {
        case dns_start::usage: std::exit(1);
        case dns_start::printed: std::exit(0);
        case dns_start::serve: break;
    }
    // Echoed on stderr in the foreground, where the journal is not the place to look.
    system_log_open(&config.daemon);
    dns_install_hangup();
    dns_install_statistics_signal();
    // Socket bound and cache purged before detaching: the parent's status 0 means ready.
    if (!server.open()) std::exit(1);
    const long entries = server.cache_entry_count();
    system_log(LOG_NOTICE, "nubrik %s started: upstream %s%s, link file %s%s, cache %s with %ld %s, %zu leases, %zu names blocked",
               NUBRIK_VERSION, config.name_server, server.upstream_refused() ? " (refused)" : "", config.ppp_dev,
               config.ppp_detect ? "" : " (not tested: ppp_detect is off)", config.cache_file, entries,
               entries == 1 ? "entry" : "entries", server.local().leases().size(), server.local().blocked_names());
    if (config.daemon) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            debug_perror_fatal("fork");
            std::exit(-1);
        }
        if (pid > 0) std::exit(0);
        detach_standard_streams();
    }
    server.run();
}
