// Entry point (provisional): configuration options only, until the request loop lands.
#include <unistd.h>

#include <cstdlib>

#include "conf/config.h"

int main(int argc, char** argv) {
    conf_defaults();
    bool foreground = false, print = false;
    int opt;
    while ((opt = getopt(argc, argv, "c:dhP")) != -1) {
        switch (opt) {
            case 'c': conf_load(optarg); break;
            case 'd': foreground = true; break;
            case 'P': print = true; break;
            default: return 1;
        }
    }
    if (foreground) config.daemon = 0;
    if (print) {
        conf_print();
        return 0;
    }
    return 0;
}
