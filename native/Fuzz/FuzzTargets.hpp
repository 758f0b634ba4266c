#pragma once

#include <cstddef>
#include <cstdint>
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

} // namespace vell::Fuzz

#define VELL_FUZZ_CHECK(condition)                                                                           \
    do {                                                                                                     \
        if (!(condition)) ::vell::Fuzz::violated(#condition);                                                \
    } while (false)
