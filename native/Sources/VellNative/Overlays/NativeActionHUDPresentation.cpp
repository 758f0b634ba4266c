#include "Overlays/NativeActionHUDPresentation.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <utility>

namespace vell {

void NativeActionHUDPresentation::setState(VellSignalState state) {
    if (state_ == state) return;
    state_ = state;
    publish();
}

void NativeActionHUDPresentation::setLevels(std::vector<double> levels) {
    levels.resize(levelCount, 0.0);
    if (levels_ == levels) return;
    levels_ = std::move(levels);
    publish();
}

void NativeActionHUDPresentation::clearLevels() {
    setLevels(std::vector<double>(levelCount, 0.0));
}

void NativeActionHUDPresentation::setStyle(Style style) {
    if (style_ == style) return;
    style_ = style;
    publish();
}

void NativeActionHUDPresentation::setShowsCaption(bool showsCaption) {
    if (showsCaption_ == showsCaption) return;
    showsCaption_ = showsCaption;
    publish();
}

void NativeActionHUDPresentation::setCaption(std::string caption) {
    if (caption_ == caption) return;
    caption_ = std::move(caption);
    publish();
}

void NativeActionHUDPresentation::setDestinationIcon(GdkPixbuf* icon) {
    if (destinationIcon_.get() == icon) return;
    destinationIcon_ = icon != nullptr
                           ? Icon(GDK_PIXBUF(g_object_ref(icon)), [](GdkPixbuf* p) { g_object_unref(p); })
                           : Icon();
    publish();
}

void NativeActionHUDPresentation::setDestinationName(std::optional<std::string> name) {
    if (destinationName_ == name) return;
    destinationName_ = std::move(name);
    publish();
}

void NativeActionHUDPresentation::push(double level) {
    const double decayed = (levels_.empty() ? 0.0 : levels_.front()) * levelDecay;
    if (!levels_.empty()) levels_.pop_back();
    levels_.insert(levels_.begin(), std::max(level, decayed));
    publish();
}

NativeActionHUDPresentation::ObserverId NativeActionHUDPresentation::observe(Observer observer) {
    const ObserverId id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void NativeActionHUDPresentation::removeObserver(ObserverId id) {
    observers_.erase(id);
}

void NativeActionHUDPresentation::publish() {
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [id, observer] : observers)
        if (observer) observer();
}

} // namespace vell
