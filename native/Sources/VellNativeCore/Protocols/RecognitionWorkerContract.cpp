/*
 * Checks recognition traffic without keeping state: two predicates vet the audio a command brings,
 * and judge sorts one event against the command still waiting for its answer. judge asks
 * terminalKind which kind ends the exchange, so a change to that mapping changes which events end
 * a wait. Its tests run from identity to kind, and an event that passes none of them is a
 * violation.
 */
#include "Protocols/RecognitionWorkerContract.hpp"

#include "Base/FileError.hpp"
#include "Protocols/RecognitionFailureKind.hpp"
#include "Protocols/RecognitionResourcePolicy.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>

namespace vell {

using Action = RecognitionWorkerCommand::Action;
using Kind = RecognitionWorkerEvent::Kind;

bool RecognitionWorkerContract::acceptsChunk(
    const std::optional<std::vector<std::uint8_t>>& samples) noexcept {
    // An odd count would cut a 16-bit sample in half, so 3 bytes are refused where 4 can pass.
    return samples && !samples->empty() && samples->size() <= RecognitionResourcePolicy::maximumChunkBytes &&
           samples->size() % 2 == 0;
}

bool RecognitionWorkerContract::acceptsRecordingFile(const std::string& path) {
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) throw FileError(errno, path, "examine the recording");
    if (!S_ISREG(attributes.st_mode)) return false;
    return attributes.st_size >= 1 &&
           static_cast<std::uint64_t>(attributes.st_size) <= RecognitionResourcePolicy::maximumPCMBytes;
}

std::string_view RecognitionWorkerContract::terminalKind(Action action) noexcept {
    switch (action) {
    case Action::prepare:
    case Action::begin:
        return Kind::ready;
    case Action::append:
        return Kind::accepted;
    case Action::final:
    case Action::validate:
    case Action::install:
        return Kind::result;
    }
    return Kind::result;
}

RecognitionWorkerContract::EventVerdict
RecognitionWorkerContract::judge(const RecognitionWorkerCommand& command,
                                 const RecognitionWorkerEvent& event) {
    using Disposition = EventVerdict::Disposition;
    if (event.version != RecognitionWorkerEvent::currentVersion || event.session != command.session) {
        return {Disposition::violation, std::nullopt, 0, std::nullopt};
    }
    // This has to come before the request comparison: an absent request never equals the
    // command's, so a live caption would end as a violation there. A partial that does carry a
    // request skips this branch and, being no action's terminal kind, ends as a violation.
    if (event.kind == Kind::partial && !event.request) {
        if (!event.text) return {Disposition::skipped, std::nullopt, 0, std::nullopt};
        return {Disposition::partial, RecognitionResult(*event.text, false), 0, std::nullopt};
    }
    if (event.request != command.request) return {Disposition::violation, std::nullopt, 0, std::nullopt};
    // Clamping turns 1.2 into 1.0, but it cannot repair NaN, so a value that is not finite falls
    // through to the violation at the end.
    if (event.kind == Kind::progress && command.action == Action::install && event.progress &&
        std::isfinite(*event.progress)) {
        return {Disposition::progress, std::nullopt, std::clamp(*event.progress, 0.0, 1.0), std::nullopt};
    }
    if (event.kind == Kind::failed) {
        return {Disposition::failed, std::nullopt, 0,
                RecognitionFailureKind::error(
                    event.failureKind ? std::optional<std::string_view>(*event.failureKind) : std::nullopt,
                    event.text)};
    }
    if (event.kind == terminalKind(command.action))
        return {Disposition::terminal, std::nullopt, 0, std::nullopt};
    return {Disposition::violation, std::nullopt, 0, std::nullopt};
}

} // namespace vell
