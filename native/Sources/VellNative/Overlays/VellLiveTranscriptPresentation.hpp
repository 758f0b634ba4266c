#pragma once

#include "Store/VellSettings.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vell {

// The state the live-caption panel's views show. The panel's controller changes the fields and
// then calls publish(), which tells the observers (the views) to redraw. Main thread only.
struct VellLiveTranscriptPresentation {
    enum class Phase { listening, finished };
    using Observer = std::function<void()>;
    using ObserverId = std::uint64_t;

    std::string text;
    VellSettings::LiveTranscriptDisplay displayMode = VellSettings::LiveTranscriptDisplay::off;
    Phase phase = Phase::listening;
    bool followsLive = true;

    ObserverId observe(Observer observer) const;
    void removeObserver(ObserverId id) const;
    void publish() const;

  private:
    // Observing does not change what is shown, so a read-only holder may observe.
    mutable std::map<ObserverId, Observer> observers_;
    mutable ObserverId nextObserver_ = 1;
};

} // namespace vell
