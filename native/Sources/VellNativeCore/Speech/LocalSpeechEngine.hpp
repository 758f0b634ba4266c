#pragma once

#include "Speech/PCM16Audio.hpp"
#include "Speech/RecognitionResult.hpp"
#include "Speech/SpeechEngineAvailability.hpp"

#include <functional>
#include <stop_token>

namespace vell {

// A live speech engine: it takes audio while the user speaks, reports partial text as it goes
// and gives a final result at the end. Calling order: availability(); when ready,
// beginLiveSession() once; appendLiveAudio() for every chunk in capture order, each call
// returning before the next; then finishLiveSession() or cancelLiveSession().
//
// Operations block the calling thread until done (run them off the main loop); each
// conformer serialises its own operations. Failures are thrown as SpeechEngineError
// (CancellationError when the stop token fires).
class LocalSpeechEngine {
  public:
    // Receives partial results (isFinal false). It may be called from any thread, also while
    // the caller is busy elsewhere, so it must be safe to run concurrently with the caller.
    using PartialResultHandler = std::function<void(const RecognitionResult&)>;

    virtual ~LocalSpeechEngine() = default;

    virtual SpeechEngineAvailability availability() = 0;
    virtual void beginLiveSession(PartialResultHandler onPartial, std::stop_token stop) = 0;
    // One 16 kHz mono chunk.
    virtual void appendLiveAudio(const PCM16Audio& chunk, std::stop_token stop) = 0;
    // The result has isFinal true.
    virtual RecognitionResult finishLiveSession(std::stop_token stop) = 0;
    virtual void cancelLiveSession() noexcept = 0;
};

} // namespace vell
