#pragma once

#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// What each end of the recognition pipe accepts from the other, in one place so that the worker
// and the client apply the same rule.
struct RecognitionWorkerContract {
    // --- What the worker accepts ---

    // The "samples" of an "append": present, 1 to maximumChunkBytes bytes, an even count.
    static bool acceptsChunk(const std::optional<std::vector<std::uint8_t>>& samples) noexcept;

    // The "audioPath" of a "final" names a regular file (not followed through a link) of
    // 1 to maximumPCMBytes bytes. Throws FileError when the item cannot be examined at all;
    // that is a failure of the action, not a protocol violation.
    static bool acceptsRecordingFile(const std::string& path);

    // --- What the client accepts ---

    // The event kind that completes an exchange of the action.
    static std::string_view terminalKind(RecognitionWorkerCommand::Action action) noexcept;

    // How the client treats one event read while it waits for the answer to `command`.
    struct EventVerdict {
        enum class Disposition {
            // A live caption for the partial callback; keep reading.
            partial,
            // A partial without text; keep reading.
            skipped,
            // Download progress of an "install", clamped to 0...1; keep reading.
            progress,
            // The answer to the command.
            terminal,
            // The worker reported a failure; the exchange fails with `failure`.
            failed,
            // Wrong version, session or request, or a kind out of place.
            violation,
        };
        Disposition disposition;
        std::optional<RecognitionResult> partial;
        double progress = 0;
        std::optional<SpeechEngineError> failure;
    };
    static EventVerdict judge(const RecognitionWorkerCommand& command, const RecognitionWorkerEvent& event);
};

} // namespace vell
