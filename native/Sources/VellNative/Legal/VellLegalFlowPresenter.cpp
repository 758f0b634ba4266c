/*
 * Wraps a weak bridge pointer in a callable that passes a flow's payload to the page and reports
 * back whether the page took it.
 */
#include "Legal/VellLegalFlowPresenter.hpp"
#include "Legal/NativeWindowPresentation.hpp"
#include "Page/NativeParityPageEvents.hpp"

#include "Page/NativeParityWebBridge.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace vell {

namespace {

void presentMainWindow() {
    // The caller owns the returned list but not the windows in it, so only the list is freed
    // below.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (title && std::strcmp(title, "Quendle") == 0) {
            NativeWindowPresentation::present(GTK_WIDGET(item->data));
            break;
        }
    }
    g_list_free(windows);
}

} // namespace

VellLegalController::Presenter makeLegalFlowPresenter(std::weak_ptr<NativeParityWebBridge> bridge) {
    return [bridge = std::move(bridge)](const std::optional<nlohmann::json>& payload) {
        // The lock keeps the bridge alive through emit; an expired one counts as no page.
        auto live = bridge.lock();
        if (!live) return false;
        const bool taken = live->emit(PageEvent::legalFlow, payload ? *payload : nlohmann::json(nullptr));
        if (taken && payload) presentMainWindow();
        return taken;
    };
}

} // namespace vell
