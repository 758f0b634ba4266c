#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// The icon of an application known only by its display name, as a 64 × 64 RGBA PNG.
//
// 1. The first running application (a top-level X11 window, in the window manager's client
//    order) whose WM_CLASS class equals the name exactly, the same name the paste records as its
//    destination: the icon of its desktop entry (StartupWMClass, else the entry's id matching the
//    class or instance), else the window's own _NET_WM_ICON.
// 2. Otherwise an installed desktop entry (GIO) whose name equals it exactly.
// Themed icons are drawn through the GTK icon theme at 64 px (the display's theme when GTK has a
// display, else the default one). A name is never used as a path.
//
// The windows and desktop entries are listed once per lookup object, on first use: keep one for
// the names of one request. Main thread only (GTK).
class ApplicationIconLookup {
  public:
    static constexpr int pixelSize = 64;

    ApplicationIconLookup();
    ~ApplicationIconLookup();
    ApplicationIconLookup(const ApplicationIconLookup&) = delete;
    ApplicationIconLookup& operator=(const ApplicationIconLookup&) = delete;

    // PNG bytes: 64 × 64 pixels, 8-bit RGBA. None when no icon is found or it cannot be drawn.
    std::optional<std::vector<std::uint8_t>> pngIcon(const std::string& name);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
