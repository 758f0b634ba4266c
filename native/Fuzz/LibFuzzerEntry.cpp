// The libFuzzer entry of one target, chosen when the fuzz tree builds it (VELL_FUZZ_TARGET).
#include "FuzzTargets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vell::Fuzz::Target* target = [] {
        const vell::Fuzz::Target* found = vell::Fuzz::findTarget(VELL_FUZZ_TARGET);
        if (found == nullptr) vell::Fuzz::violated("unknown target " VELL_FUZZ_TARGET);
        return found;
    }();
    target->run(data, size);
    return 0;
}
