#pragma once

#include <algorithm>

namespace vell {

// Geometry of the overlay panels in points (GDK logical pixels), with the origin at the bottom left
// of the desktop and y growing upwards, so that placement rules read "above the bottom edge".
struct OverlayPoint {
    double x = 0;
    double y = 0;
    friend constexpr bool operator==(const OverlayPoint&, const OverlayPoint&) noexcept = default;
};

struct OverlaySize {
    double width = 0;
    double height = 0;
    friend constexpr bool operator==(const OverlaySize&, const OverlaySize&) noexcept = default;
};

struct OverlayRect {
    OverlayPoint origin;
    OverlaySize size;

    constexpr double minX() const noexcept { return origin.x; }
    constexpr double maxX() const noexcept { return origin.x + size.width; }
    constexpr double midX() const noexcept { return origin.x + size.width / 2; }
    constexpr double minY() const noexcept { return origin.y; }
    constexpr double maxY() const noexcept { return origin.y + size.height; }
    constexpr double midY() const noexcept { return origin.y + size.height / 2; }
    constexpr double width() const noexcept { return size.width; }
    constexpr double height() const noexcept { return size.height; }
    // Half-open on both axes, so a point on the edge between two screens belongs to one of them.
    constexpr bool contains(OverlayPoint point) const noexcept {
        return point.x >= minX() && point.x < maxX() && point.y >= minY() && point.y < maxY();
    }
    friend constexpr bool operator==(const OverlayRect&, const OverlayRect&) noexcept = default;
};

} // namespace vell
