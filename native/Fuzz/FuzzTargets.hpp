#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Fuzz targets over every reader of outside input: each takes arbitrary bytes through a public
// decode call and checks properties of what comes out, aborting on a violation. The same targets
// run under libFuzzer (scripts/fuzz) and, over their seed corpora, as plain regression tests.
namespace vell::Fuzz {

struct Target {
    std::string_view name;
    void (*run)(const std::uint8_t* data, std::size_t size);
};

const std::vector<Target>& targets();
const Target* findTarget(std::string_view name);

// Reports a broken property with the target's own words and aborts, so the fuzzer keeps the input.
[[noreturn]] void violated(std::string_view what);

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private folder for the targets that read real files, made once per process under the
// temporary folder and removed (with what is left in it) when the process ends normally.
const std::filesystem::path& scratchFolder();
// A fresh, empty folder `name` inside the scratch folder.
std::filesystem::path freshFolder(std::string_view name);
void writeBytes(const std::filesystem::path& path, std::string_view bytes);
std::string readBytes(const std::filesystem::path& path);

// The targets of each group, defined beside the readers they drive.
std::vector<Target> storeTargets();
std::vector<Target> legalTargets();
std::vector<Target> policyTargets();
std::vector<Target> textTargets();
std::vector<Target> pipeTargets();
std::vector<Target> coreMLTargets();
std::vector<Target> platformTargets();
std::vector<Target> workerTargets();
std::vector<Target> pageTargets();

} // namespace vell::Fuzz

#define VELL_FUZZ_CHECK(condition)                                                                           \
    do {                                                                                                     \
        if (!(condition)) ::vell::Fuzz::violated(#condition);                                                \
    } while (false)
