/*
 * Splits the one sleep-or-wake signal into two callbacks, either of which may be empty, and reads
 * the clock before calling them so their own running time does not count.
 */
#include "Recording/NativeAudioEnvironmentObserver.hpp"

#include "Base/Clock.hpp"

namespace vell {

NativeAudioEnvironmentObserver::NativeAudioEnvironmentObserver(Callback onSleep, Callback onWake,
                                                               std::optional<std::string> busAddress)
    : signals_(
          [onSleep = std::move(onSleep), onWake = std::move(onWake)](bool goingToSleep) {
              const double now = uptimeNow();
              if (goingToSleep && onSleep) onSleep(now);
              if (!goingToSleep && onWake) onWake(now);
          },
          std::move(busAddress)) {}

} // namespace vell
