/*
 * Keeps the observers of the caption state under numbered ids and calls them in ascending order of
 * id at each publish.
 */
#include "Overlays/VellLiveTranscriptPresentation.hpp"

#include <utility>

namespace vell {

// Ids count up from 1 and are not reused, so an old id cannot remove a newer observer.
VellLiveTranscriptPresentation::ObserverId VellLiveTranscriptPresentation::observe(Observer observer) const {
    const ObserverId id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void VellLiveTranscriptPresentation::removeObserver(ObserverId id) const {
    observers_.erase(id);
}

void VellLiveTranscriptPresentation::publish() const {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers)
        if (observer) observer();
}

} // namespace vell
