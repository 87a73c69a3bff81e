// nubrik-checkconf [-q] [FILE]: checks a configuration file of nubrik (by default
// /etc/nubrik.conf), reports every problem on stderr, prints the values in force on stdout
// (unless -q) and exits 1 when anything is wrong, else 0.
#include <unistd.h>

#include <cstdio>

#include "checkconf/checkconf.h"

namespace {

int usage(const char* prog) {
    std::fprintf(stderr, "usage : %s [-q] [FILE]\n", prog);
    std::fprintf(stderr, "\tFILE\t\tthe configuration to check (default /etc/nubrik.conf)\n");
    std::fprintf(stderr, "\t-q \t\tdo not print the values in force.\n");
    std::fprintf(stderr, "\t-h \t\tthis message.\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const prog = argc > 0 ? argv[0] : "nubrik-checkconf";
    bool print = true;
    int opt;
    while ((opt = getopt(argc, argv, "+hq")) != -1) {
        if (opt != 'q') return usage(prog);
        print = false;
    }
    if (argc - optind > 1) return usage(prog);
    return conf_check(optind < argc ? argv[optind] : "/etc/nubrik.conf", stderr, print);
}
