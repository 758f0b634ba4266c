/*
 * Chooses the implementation behind ShortcutKeys from what DesktopFacilities reports for the
 * session and gives the caller ownership of it.
 */
#include "VellPlatform/ShortcutKeys/ShortcutKeys.hpp"

#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/Portal/PortalShortcutKeys.hpp"
#include "VellPlatform/X11Keyboard/X11Keyboard.hpp"

namespace vell {

std::unique_ptr<ShortcutKeys> ShortcutKeys::create(const std::string& id, const std::string& description,
                                                   GMainContext* context) {
    if (DesktopFacilities::shortcuts() == ShortcutFacility::globalShortcutsPortal)
        return std::make_unique<PortalShortcutKeys>(id, description, context);
    // Every other answer ends here, where `id` and `description` go unused.
    return std::make_unique<X11Keyboard>(context);
}

} // namespace vell
