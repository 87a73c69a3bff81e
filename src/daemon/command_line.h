// The process's outside: the command line with its usage text, and the hang-up signal.
#pragma once

// What the command line asks for.
enum class dns_start {
    serve,      // go on: serve with the configuration now in force
    printed,    // -P: the configuration was printed; end with status 0
    usage,      // -h, an unknown option or a missing argument: the usage text was written; status 1
};

// Writes the six-line usage text to stderr: message, synopsis with prog, one line per option.
void usage(const char* prog, const char* message);
// Resets the configuration and applies the command line ("c:dhP"): each -c is loaded when
// met, then -d sets daemon to 0, then -P prints the configuration. Says what to do next.
dns_start get_options(int argc, char** argv);
// The hang-up handler: only records the hang-up in dns_hup_pending (async-signal-safe).
void sig_hup(int signo);
// Installs sig_hup for SIGHUP without SA_RESTART, so that a hang-up interrupts the wait.
// Returns 0, or -1 after logging the failure.
int dns_install_hangup();
// Installs the statistics handler for SIGUSR1 (it only records the request in
// dns_stats_pending) and ignores SIGUSR2. Returns 0, or -1 after logging the failure.
int dns_install_statistics_signal();
