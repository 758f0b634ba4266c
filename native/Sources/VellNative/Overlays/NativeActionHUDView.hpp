#pragma once

#include "Overlay/OverlayGeometry.hpp"
#include "Overlays/NativeActionHUDPresentation.hpp"
#include "Session/DictationPhase.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;
typedef struct _GdkPixbuf GdkPixbuf;

namespace vell {

// What the recording widget's panel shows: one of four layouts chosen by style and caption, on a
// rounded translucent card: the destination application's icon, a level meter (fifteen bars of the
// recent history in the waveform style; the brand image between two mirrored rows of marks that
// follow the newest level in the icon style), the tail of the live caption in the caption layouts,
// and a "Cancel" button, present in every state but invisible and inert in ready, done and error so
// that nothing moves. Colours are the state's token in its dark variant, whatever the desktop's
// theme. Nothing animates here: the view redraws when the presentation changes.
//
// Rectangles are in points from the top left of the panel (the drawing's own coordinates).
// Main thread only; GTK must be initialised to build the widgets.
class NativeActionHUDView {
  public:
    // The brand image of a phase, borrowed; nullptr draws none.
    using BrandImage = std::function<GdkPixbuf*(DictationPhase)>;

    struct Layout {
        OverlaySize size;
        OverlayRect icon;   // 25 × 25
        OverlayRect cancel; // 44 × 30
        OverlayRect meter;  // the bars' frame, or the ring's signal area
        std::optional<OverlayRect> caption;
        double captionWidth = 0; // the width the caption is cut to
    };
    static Layout layout(NativeActionHUDPresentation::Style style, bool showsCaption) noexcept;

    // The ring's intensity profile, outermost first.
    static constexpr std::array<double, 7> ringProfile{0.12, 0.2, 0.3, 0.43, 0.59, 0.79, 1.0};
    static constexpr double captionFontSize = 14;
    // Opacity of the card's fill: X11 has no blurred material behind a window.
    static constexpr double cardOpacity = 0.9;

    NativeActionHUDView(NativeActionHUDPresentation& presentation, std::function<void()> onCancel,
                        BrandImage brandImage = {});
    ~NativeActionHUDView();
    NativeActionHUDView(const NativeActionHUDView&) = delete;
    NativeActionHUDView& operator=(const NativeActionHUDView&) = delete;

    GtkWidget* widget() const noexcept { return root_; }
    GtkWidget* cancelButton() const noexcept { return cancel_; }
    GtkWidget* iconArea() const noexcept { return icon_; }
    GtkWidget* meterArea() const noexcept { return meter_; }
    GtkWidget* captionArea() const noexcept { return caption_; }

    // Draws the whole card but the Cancel button's label (a widget of its own) at scale 1.
    void render(cairo_t* cairo, bool reduceMotion) const;
    // The same for any presentation, without widgets (the theme's application symbol needs GTK on
    // a display; without one a drawn placeholder stands in).
    // The caption's tail, measured again only when the caption or its width changes: the meter
    // redraws some 30 times a second while the caption changes far less often.
    struct CaptionCache {
        std::string caption;
        double width = -1;
        std::string tail;
    };
    static void draw(cairo_t* cairo, const NativeActionHUDPresentation& presentation,
                     const BrandImage& brandImage, bool reduceMotion, CaptionCache* cache = nullptr);
    // The desktop's "reduce motion": animations switched off in GTK's settings.
    static bool reduceMotion();
    // Whether Cancel is shown and takes clicks in a state.
    static bool cancelActive(VellSignalState state) noexcept;
    static DictationPhase brandPhase(VellSignalState state) noexcept;

    struct Parts;

  private:
    void update();

    NativeActionHUDPresentation& presentation_;
    std::function<void()> onCancel_;
    BrandImage brandImage_;
    NativeActionHUDPresentation::ObserverId observer_ = 0;
    GtkWidget* root_ = nullptr;
    GtkWidget* card_ = nullptr;
    GtkWidget* icon_ = nullptr;
    GtkWidget* meter_ = nullptr;
    GtkWidget* caption_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    std::optional<NativeActionHUDPresentation::Style> builtStyle_;
    std::optional<bool> builtCaption_;
    mutable CaptionCache captionCache_;
};

// The fifteen bar heights of the waveform, left to right: bar i (d = |i − 7|) shows the history's
// value at 2·d (every bar the newest with reduce motion), non-finite or negative as 0, above 1 as 1,
// weighted by (1 − 0.125·d)^1.1. Symmetric around the centre bar.
std::vector<double> centeredWaveformLevels(const std::vector<double>& levels, bool reduceMotion);

} // namespace vell
