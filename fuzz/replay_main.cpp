// A main() for a fuzz target without libFuzzer: runs LLVMFuzzerTestOneInput once on every
// input named on the command line, so that any compiler's build (and its sanitizers) replays
// the seeds and the regressions.
//
//     replay_<name> PATH...
//
// A PATH that is a file is one input; a directory gives every file below it, in name order.
// A PATH that does not exist, or a directory without a file, is an error: a replay that ran
// nothing would pass without having tested anything. Progress and the count go to stderr,
// since targets may send stdout to /dev/null. An input that breaks a check aborts the process.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as for libFuzzer: a target without set-up does not define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The inputs path stands for, sorted; false (with a message) when there are none.
bool collect(const char* path, std::vector<fs::path>& inputs) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_regular_file(status)) {
        inputs.emplace_back(path);
        return true;
    }
    if (!fs::is_directory(status)) {
        std::fprintf(stderr, "replay: %s: %s\n", path,
                     error ? error.message().c_str() : "neither a file nor a directory");
        return false;
    }
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) found.push_back(it->path());
    }
    if (error) {
        std::fprintf(stderr, "replay: %s: %s\n", path, error.message().c_str());
        return false;
    }
    if (found.empty()) {
        std::fprintf(stderr, "replay: %s: no inputs in this directory\n", path);
        return false;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

// The file's bytes in an allocation of exactly their size, so that the sanitizers catch a
// read past the end of the input; empty inputs still get a valid pointer, as with libFuzzer.
bool read_input(const fs::path& path, std::unique_ptr<std::uint8_t[]>& data, std::size_t& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return false;
    size = bytes.size();
    data = std::make_unique<std::uint8_t[]>(size);
    std::copy(bytes.begin(), bytes.end(), data.get());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE-OR-DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    bool complete = true;
    for (int i = 1; i < argc; ++i) complete = collect(argv[i], inputs) && complete;
    if (!complete) return 1;

    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (const fs::path& input : inputs) {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
        if (!read_input(input, data, size)) {
            std::fprintf(stderr, "replay: %s: cannot read\n", input.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), size);
        LLVMFuzzerTestOneInput(data.get(), size);
    }
    std::fprintf(stderr, "replay: ran %zu inputs\n", inputs.size());
    return 0;
}
