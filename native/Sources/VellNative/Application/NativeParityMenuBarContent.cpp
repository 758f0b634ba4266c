/*
 * Turns the controller's state into a list of plain entries, and that list into a GTK menu handed
 * to the menu-bar item. A controller notification leads to rebuild(), which compares the fresh
 * list with the shown one and swaps the menu when they differ. A click queues an idle callback
 * instead of acting at once, and that callback reaches this object through the shared cell self_.
 * The destructor clears the cell, so a click still queued by then does nothing.
 */
#include "Application/NativeParityMenuBarContent.hpp"

#include "Application/NativeMenuBarItem.hpp"

#include "Legal/NativeWindowPresentation.hpp"

#include <gtk/gtk.h>

namespace vell {

namespace {

// What a menu item's handler needs after its menu may have been replaced.
struct Activation {
    std::shared_ptr<NativeParityMenuBarContent*> content;
    NativeParityMenuBarContent::Action action;
};

} // namespace

std::vector<NativeParityMenuBarContent::Entry>
NativeParityMenuBarContent::entries(DictationPhase phase, bool updateInstallDeferred,
                                    const std::optional<std::string>& availableUpdateVersion,
                                    const std::optional<std::string>& idleNotice) {
    using Kind = Entry::Kind;
    const bool listening = phase == DictationPhase::listening;
    // The notice takes the status line in the idle phase alone. While transcribing, the second
    // entry reads "Start recording" but is disabled.
    std::vector<Entry> list = {
        {Kind::text, phase == DictationPhase::idle && idleNotice ? *idleNotice : std::string(phase.title()), false,
         Action::none},
        {Kind::button, listening ? "Stop and transcribe" : "Start recording",
         phase != DictationPhase::transcribing, Action::toggleRecording},
        {Kind::separator, "", false, Action::none},
        {Kind::button, showTitle, true, Action::openWindow},
    };
    // A deferred install wins over an available version, so at most one of the two is added. With
    // both set the menu has six entries, the fifth being the disabled deferral text; with neither
    // it has five.
    if (updateInstallDeferred)
        list.push_back({Kind::text, deferredUpdateText, false, Action::none});
    else if (availableUpdateVersion)
        list.push_back({Kind::button, "Update available \u2014 " + *availableUpdateVersion + "\u2026", true,
                        Action::reviewUpdate});
    list.push_back({Kind::button, quitTitle, true, Action::quit});
    return list;
}

NativeParityMenuBarContent::NativeParityMenuBarContent(
    const std::shared_ptr<NativeParityController>& controller, std::function<void()> openWindow,
    NativeMenuBarItem& item)
    : controller_(controller), openWindow_(std::move(openWindow)), item_(item),
      self_(std::make_shared<NativeParityMenuBarContent*>(this)) {
    // The observer captures a bare this, which is why the destructor has to remove it.
    observer_ = controller->addObserver([this] { rebuild(); });
    rebuild();
}

// Queued activations share ownership of the cell, so it can be read after this object is gone and
// then yields null. The controller is held weakly and may have gone first, leaving no observer to
// remove.
NativeParityMenuBarContent::~NativeParityMenuBarContent() {
    *self_ = nullptr;
    if (const auto controller = controller_.lock()) controller->removeObserver(observer_);
}

void NativeParityMenuBarContent::rebuild() {
    const auto controller = controller_.lock();
    if (!controller) return;
    std::vector<Entry> list =
        entries(controller->sessionCoordinator().lifecycle().phase(), controller->updateInstallDeferred(),
                controller->availableUpdateVersion(), controller->speechModelMissing());
    // An unchanged menu stays as it is, so one the user has open is not closed under them.
    if (built_ && list == shown_) return;
    GtkWidget* menu = gtk_menu_new();
    for (const Entry& entry : list) {
        GtkWidget* widget = entry.kind == Entry::Kind::separator
                                ? gtk_separator_menu_item_new()
                                : gtk_menu_item_new_with_label(entry.title.c_str());
        // Separators carry enabled = false in the list, so they are exempted here from being
        // greyed out.
        gtk_widget_set_sensitive(widget, entry.kind == Entry::Kind::separator || entry.enabled);
        if (entry.action != Action::none)
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    // On a later turn: the action may change the state, which replaces this menu.
                    auto* later = new Activation(*static_cast<Activation*>(data));
                    // The idle source owns the copy and deletes it when it is removed. The
                    // original belongs to the signal closure and dies with the menu item, possibly
                    // before the callback runs.
                    g_idle_add_full(
                        G_PRIORITY_DEFAULT,
                        +[](gpointer data) -> gboolean {
                            const auto* activation = static_cast<Activation*>(data);
                            if (NativeParityMenuBarContent* content = *activation->content)
                                content->perform(activation->action);
                            return G_SOURCE_REMOVE;
                        },
                        later, +[](gpointer data) { delete static_cast<Activation*>(data); });
                }),
                new Activation{self_, entry.action},
                +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    shown_ = std::move(list);
    built_ = true;
    // The item takes over the floating menu and destroys the previous one, which also frees the
    // Activations of its handlers.
    item_.setMenu(menu);
}

void NativeParityMenuBarContent::perform(Action action) {
    // The strong reference lasts for the whole switch, so the controller stays alive while its
    // action runs.
    const auto controller = controller_.lock();
    switch (action) {
    case Action::none:
        break;
    case Action::toggleRecording:
        if (controller) controller->toggleRecording();
        break;
    case Action::openWindow:
        if (openWindow_) openWindow_();
        break;
    case Action::reviewUpdate:
        if (controller) controller->reviewAvailableUpdate();
        break;
    case Action::quit:
        if (controller) controller->quit();
        break;
    }
}

void NativeParityMenuBarContent::presentWindow(GtkWidget* window) {
    NativeWindowPresentation::present(window);
}

} // namespace vell
