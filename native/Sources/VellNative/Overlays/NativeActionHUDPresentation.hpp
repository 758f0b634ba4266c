#pragma once

#include "Session/VellSignalState.hpp"
#include "Store/VellSettings.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace vell {

// What the recording widget shows: its state, the level meter's history (index 0 the newest,
// always `levelCount` values in 0...1), the layout, the live caption and the application that
// will receive the text. Every setter that changes a value tells the observers, which redraw.
// Main thread only.
class NativeActionHUDPresentation {
  public:
    static constexpr std::size_t levelCount = 36;
    // Each accepted level keeps at least this share of the newest one, so a loud level falls off.
    static constexpr double levelDecay = 0.86;

    using Style = VellSettings::RecordingWidgetStyle;
    using Icon = std::shared_ptr<GdkPixbuf>;
    using Observer = std::function<void()>;
    using ObserverId = std::uint64_t;

    VellSignalState state() const noexcept { return state_; }
    const std::vector<double>& levels() const noexcept { return levels_; }
    Style style() const noexcept { return style_; }
    bool showsCaption() const noexcept { return showsCaption_; }
    const std::string& caption() const noexcept { return caption_; }
    const Icon& destinationIcon() const noexcept { return destinationIcon_; }
    const std::optional<std::string>& destinationName() const noexcept { return destinationName_; }

    void setState(VellSignalState state);
    // Any other length is cut or padded with zeros to `levelCount`.
    void setLevels(std::vector<double> levels);
    void clearLevels();
    void setStyle(Style style);
    void setShowsCaption(bool showsCaption);
    void setCaption(std::string caption);
    // Takes a reference of its own to the image; nullptr for none.
    void setDestinationIcon(GdkPixbuf* icon);
    void setDestinationName(std::optional<std::string> name);

    // Inserts max(level, newest × levelDecay) as the newest value and drops the oldest.
    void push(double level);

    ObserverId observe(Observer observer);
    void removeObserver(ObserverId id);

  private:
    void publish();

    VellSignalState state_ = VellSignalState::ready;
    std::vector<double> levels_ = std::vector<double>(levelCount, 0.0);
    Style style_ = Style::icon;
    bool showsCaption_ = false;
    std::string caption_;
    Icon destinationIcon_;
    std::optional<std::string> destinationName_;
    std::map<ObserverId, Observer> observers_;
    ObserverId nextObserver_ = 1;
};

} // namespace vell
