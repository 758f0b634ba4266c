#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"

#include "VellPlatform/SpeechRuntime/ParakeetCoreMLRuntime.hpp"

namespace vell {

std::shared_ptr<ParakeetRuntime> ParakeetRuntime::system() {
    static const std::shared_ptr<ParakeetRuntime> runtime = std::make_shared<ParakeetCoreMLRuntime>();
    return runtime;
}

} // namespace vell
