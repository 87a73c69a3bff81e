// Feeds arbitrary bytes to the configuration reader as a configuration file and checks
// that every setting stays well-formed: text fields terminated within their width, the
// reset applied, and the printout able to run over whatever was loaded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "conf/config.h"

namespace {

std::string conf_path;

void check_text(const char* field) {
    if (std::memchr(field, '\0', CONF_TEXT_SIZE) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    conf_path = "/tmp/nubrik-fuzz-config-" + std::to_string(getpid()) + ".conf";
    std::atexit([] { std::remove(conf_path.c_str()); });
    // The printout goes to stdout; keep it out of the fuzzer's output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(conf_path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    config = {};
    conf_load(conf_path.c_str());
    for (const config_option& row : config_options)
        if (const auto* text = std::get_if<conf_text_field>(&row.field)) check_text(config.*text->member);
    check_text(config.config_file);
    if (config.daemon != 1) std::abort();
    if (config.ppp_detect != 0 && config.ppp_detect != 1) std::abort();
    conf_print();

    // A reload through the remembered path reads the same file to the same values.
    const config_record first = config;
    conf_load(config.config_file);
    if (std::memcmp(&first, &config, sizeof config) != 0) std::abort();
    return 0;
}
