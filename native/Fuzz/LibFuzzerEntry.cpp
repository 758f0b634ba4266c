// The libFuzzer entry of every target: the program runs as fuzz-<target> (a link to it per target),
// so one program serves them all and the trees build and link it once.
#include "FuzzTargets.hpp"

#include <string>
#include <string_view>

namespace {

const vell::Fuzz::Target* gTarget = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::string_view program = *argc > 0 ? (*argv)[0] : "";
    if (const auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    constexpr std::string_view prefix = "fuzz-";
    const std::string name(program.substr(program.starts_with(prefix) ? prefix.size() : program.size()));
    gTarget = vell::Fuzz::findTarget(name);
    if (gTarget == nullptr) vell::Fuzz::violated("unknown target \"" + name + "\": run this program as fuzz-<target>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gTarget->run(data, size);
    return 0;
}
