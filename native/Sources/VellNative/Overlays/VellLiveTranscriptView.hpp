#pragma once

#include "Base/Async/Executor.hpp"
#include "Base/Async/TimerService.hpp"
#include "Overlay/OverlayGeometry.hpp"
#include "Overlays/VellLiveTranscriptPresentation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace vell {

// The words at the end of `text` that fit on one line `width` points wide in the ticker's font
// (the interface font, medium weight, 13 px), joined by single spaces, newest last. Words are cut
// at every run of Unicode white space. The newest word is always answered, even when it alone is
// wider; a line exactly `width` wide still fits. Text without words is answered unchanged. Only
// the words it answers (and one more) are measured, so a long caption costs no more than a short
// one.
std::string captionWindow(std::string_view text, double width);

// What the live-caption panel shows, over its presentation:
// - compact: a one-line ticker of the newest words that fit (captionWindow), on a card with
//   corners of 18 pt; a change of the shown words cross-fades, eased out over 0.18 s, only while
//   the caption is live and followed;
// - expanded: a header (a state dot, "Live text" or "Finished", a button that pauses or resumes
//   following) above the wrapped text in a scrolled window whose top fades out; while following,
//   a new text scrolls to the bottom, eased out over 0.12 s, and every showing starts there.
// Colours are the design tokens' dark variants, as on the recording widget. Animations step on
// `timers` and run on `mainExecutor`, so tests drive them by hand.
//
// Main thread only; GTK must be initialised. The presentation, `mainExecutor` and `timers` must
// outlive the view. `onToggleFollow` is called by the follow button; the view never changes the
// presentation itself.
class VellLiveTranscriptView {
  public:
    static constexpr double tickerFontSize = 13;
    static constexpr double textFontSize = 14;
    static constexpr double headerFontSize = 11;
    static constexpr double tickerTransitionSeconds = 0.18;
    static constexpr double scrollSeconds = 0.12;
    // Share of the scrolled text's height over which its top fades in.
    static constexpr double topFadeShare = 0.18;
    static constexpr double compactCornerRadius = 18;
    static constexpr double expandedCornerRadius = 16;
    // Opacity of the card's fill: X11 has no blurred material behind a window.
    static constexpr double cardOpacity = 0.9;

    VellLiveTranscriptView(const VellLiveTranscriptPresentation& presentation, Executor& mainExecutor,
                           TimerService& timers, std::function<void()> onToggleFollow);
    ~VellLiveTranscriptView();
    VellLiveTranscriptView(const VellLiveTranscriptView&) = delete;
    VellLiveTranscriptView& operator=(const VellLiveTranscriptView&) = delete;

    GtkWidget* widget() const noexcept { return root_; }
    // The size of the panel's content, which the bodies fill; the ticker's width follows from it.
    void setContentSize(OverlaySize size);

    GtkWidget* compactBody() const noexcept { return compact_; }
    GtkWidget* expandedBody() const noexcept { return expanded_; }
    GtkWidget* stateLabel() const noexcept { return stateLabel_; }
    GtkWidget* followButton() const noexcept { return followButton_; }
    GtkWidget* scrolledWindow() const noexcept { return scrolled_; }
    GtkWidget* textLabel() const noexcept { return textLabel_; }

    // The words the ticker shows now, and whether it is still fading them in.
    const std::string& tickerWords() const noexcept { return tickerWords_; }
    bool tickerIsAnimating() const noexcept;
    // Icon name, tooltip and accessible name of the follow button.
    static const char* followIconName(bool following) noexcept;
    static const char* followHelp(bool following) noexcept;

    struct Parts;
    class Animation;

  private:
    void update();
    double tickerWidth() const noexcept;
    void scrollToBottom(bool animated);
    double scrollTarget() const;

    const VellLiveTranscriptPresentation& presentation_;
    std::function<void()> onToggleFollow_;
    VellLiveTranscriptPresentation::ObserverId observer_ = 0;
    OverlaySize contentSize_{0, 0};

    GtkWidget* root_ = nullptr;
    GtkWidget* compact_ = nullptr;
    GtkWidget* expanded_ = nullptr;
    GtkWidget* dot_ = nullptr;
    GtkWidget* stateLabel_ = nullptr;
    GtkWidget* followButton_ = nullptr;
    GtkWidget* followImage_ = nullptr;
    GtkWidget* scrolled_ = nullptr;
    GtkWidget* textLabel_ = nullptr;

    std::string tickerWords_;
    std::string previousTickerWords_;
    double tickerProgress_ = 1;
    std::unique_ptr<Animation> tickerAnimation_;
    std::string shownText_;
    bool followPending_ = false;
    double scrollFrom_ = 0;
    std::unique_ptr<Animation> scrollAnimation_;
};

} // namespace vell
