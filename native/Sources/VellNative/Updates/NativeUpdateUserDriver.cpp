/*
 * Shows the windows of an update cycle as GTK message dialogs: the offer, the progress, and the
 * two closing alerts. Each window has its own slot in the driver, which is null while that window
 * is not open. The offer's answer travels from the dialog's response signal through answer to the
 * stored reply, which is called at most once. A window closed by the driver has its handlers
 * disconnected first, and one that goes any other way clears its slot through the destroy signal.
 */
#include "Updates/NativeUpdateUserDriver.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace vell {

namespace {

constexpr const char* updateWindowTitle = "Software Update";

// A dialog of ours with plain (never markup) texts: versions and messages come from outside.
GtkWidget* makeDialog(GtkMessageType type, const std::string& name, const std::string& primary,
                      const std::string& secondary) {
    // The text goes in as an argument to "%s", because GTK takes a printf format here and a
    // percent sign in a message would otherwise be read as a directive.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), updateWindowTitle);
    gtk_widget_set_name(dialog, name.c_str());
    return dialog;
}

} // namespace

// GTK callbacks are plain functions, so the driver travels as the user data pointer. Nested in the
// class, they can reach its private slots and methods.
struct NativeUpdateUserDriver::Signals {
    static NativeUpdateUserDriver* self(gpointer data) { return static_cast<NativeUpdateUserDriver*>(data); }

    // Both buttons and the window's close button answer here; only the install button installs.
    static void offerResponse(GtkDialog*, gint response, gpointer data) {
        // Closing the window gives a delete-event response, which is not ACCEPT and so counts as
        // "Later".
        self(data)->answer(response == GTK_RESPONSE_ACCEPT);
    }
    static void alertResponse(GtkDialog* dialog, gint, gpointer data) {
        NativeUpdateUserDriver* driver = self(data);
        // Both alerts share this handler. The slot itself is passed, not a copy of the pointer, so
        // that closeAlert can null it.
        driver->closeAlert(GTK_WIDGET(dialog) == driver->error_ ? driver->error_ : driver->upToDate_);
    }
    // The window went some other way (the progress closed by the user, the session's end).
    static void destroyed(GtkWidget* widget, gpointer data) {
        NativeUpdateUserDriver* driver = self(data);
        if (widget == driver->progress_) {
            // The timer's data is the progress bar, which goes with this window, so the timer must
            // stop here. Zeroing the id keeps closeProgress from removing the same source again.
            if (driver->pulse_ != 0) g_source_remove(driver->pulse_);
            driver->pulse_ = 0;
            driver->progress_ = nullptr;
        }
        for (GtkWidget** slot : {&driver->offer_, &driver->upToDate_, &driver->error_})
            if (*slot == widget) *slot = nullptr;
    }
    // Runs until its source is removed by id, since it always asks to continue. It touches only
    // the bar, never the driver.
    static gboolean pulse(gpointer bar) {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
        return G_SOURCE_CONTINUE;
    }
};

NativeUpdateUserDriver::NativeUpdateUserDriver(std::string runningVersion)
    : runningVersion_(std::move(runningVersion)) {}

NativeUpdateUserDriver::~NativeUpdateUserDriver() {
    // Dropped without being called: whoever waits for the answer hears nothing from a driver that
    // is going away. The windows must close too, as their signals carry a pointer to this object.
    reply_ = nullptr;
    closeOffer();
    closeProgress();
    closeAlert(upToDate_);
    closeAlert(error_);
}

void NativeUpdateUserDriver::showUpdateFound(const UpdateItem& item, bool userStarted,
                                             std::function<void(bool)> reply) {
    // One offer at a time; an older one belongs to a finished cycle.
    reply_ = nullptr;
    // Closing from here emits no answer, so the older offer's reply is discarded rather than told
    // "no".
    closeOffer();
    std::string secondary = "Quendle " + item.displayVersion + " is available";
    // With 2.1 on offer and 2.0 running this reads "Quendle 2.1 is available; you have 2.0."; with
    // no known running version it stops after "available".
    secondary += runningVersion_.empty() ? "." : "; you have " + runningVersion_ + ".";
    secondary += " Install it now? Quendle quits and opens again to finish; a dictation in progress is "
                 "completed first.";
    offer_ =
        makeDialog(GTK_MESSAGE_QUESTION, "update.offer", "A new version of Quendle is available", secondary);
    GtkWidget* later = gtk_dialog_add_button(GTK_DIALOG(offer_), "Later", GTK_RESPONSE_CANCEL);
    GtkWidget* install =
        gtk_dialog_add_button(GTK_DIALOG(offer_), "Install and Relaunch", GTK_RESPONSE_ACCEPT);
    gtk_widget_set_name(later, "update.later");
    gtk_widget_set_name(install, "update.install");
    gtk_dialog_set_default_response(GTK_DIALOG(offer_), GTK_RESPONSE_ACCEPT);
    // In place before the signals are connected and the window is shown, so that a response finds
    // it.
    reply_ = std::move(reply);
    g_signal_connect(offer_, "response", G_CALLBACK(Signals::offerResponse), this);
    g_signal_connect(offer_, "destroy", G_CALLBACK(Signals::destroyed), this);
    if (userStarted) {
        gtk_window_present(GTK_WINDOW(offer_));
    } else {
        // Found in the background: it appears without pulling the keyboard from the user's work.
        gtk_window_set_focus_on_map(GTK_WINDOW(offer_), FALSE);
        gtk_widget_show(offer_);
    }
}

void NativeUpdateUserDriver::presentUpdateSession() {
    // The progress window comes before the offer; with neither open nothing happens. Alerts are
    // not brought forward.
    if (GtkWidget* shown = progress_ != nullptr ? progress_ : offer_) gtk_window_present(GTK_WINDOW(shown));
}

void NativeUpdateUserDriver::showUpdateNotFound() {
    // A repeated check replaces the earlier alert instead of stacking a second one.
    closeAlert(upToDate_);
    const std::string secondary = runningVersion_.empty()
                                      ? "You have the newest version of Quendle."
                                      : "Quendle " + runningVersion_ + " is the newest version available.";
    upToDate_ = makeDialog(GTK_MESSAGE_INFO, "update.upToDate", "You're up to date", secondary);
    gtk_dialog_add_button(GTK_DIALOG(upToDate_), "OK", GTK_RESPONSE_OK);
    g_signal_connect(upToDate_, "response", G_CALLBACK(Signals::alertResponse), this);
    g_signal_connect(upToDate_, "destroy", G_CALLBACK(Signals::destroyed), this);
    gtk_window_present(GTK_WINDOW(upToDate_));
}

void NativeUpdateUserDriver::showUpdaterError(const std::string& message) {
    closeAlert(error_);
    error_ = makeDialog(GTK_MESSAGE_ERROR, "update.error", "The update could not be completed", message);
    gtk_dialog_add_button(GTK_DIALOG(error_), "OK", GTK_RESPONSE_OK);
    g_signal_connect(error_, "response", G_CALLBACK(Signals::alertResponse), this);
    g_signal_connect(error_, "destroy", G_CALLBACK(Signals::destroyed), this);
    gtk_window_present(GTK_WINDOW(error_));
}

void NativeUpdateUserDriver::showInstalling(const UpdateItem& item) {
    // The offer and any earlier progress window go first, which also stops the old timer before
    // pulse_ is overwritten below.
    closeOffer();
    closeProgress();
    progress_ =
        makeDialog(GTK_MESSAGE_INFO, "update.progress", "Installing Quendle " + item.displayVersion + "…",
                   "Quendle quits and opens again when the update is ready; a dictation in progress "
                   "is completed first.");
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_widget_set_name(bar, "update.progressBar");
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(progress_))), bar,
                       FALSE, FALSE, 0);
    // Presenting the dialog shows the window but not a child added later, so the bar is shown on
    // its own.
    gtk_widget_show(bar);
    // How long the download takes is not known: the bar pulses.
    pulse_ = g_timeout_add(100, Signals::pulse, bar);
    g_signal_connect(progress_, "destroy", G_CALLBACK(Signals::destroyed), this);
    gtk_window_present(GTK_WINDOW(progress_));
}

// Ends the session without an answer. The up-to-date and error alerts stay, so the user can still
// read them after the cycle is over.
void NativeUpdateUserDriver::dismissUpdateSession() {
    reply_ = nullptr;
    closeOffer();
    closeProgress();
}

void NativeUpdateUserDriver::answer(bool install) {
    // Taken out of the member first, because the reply may call back into this driver, and
    // showUpdateFound or dismissUpdateSession would clear or replace reply_ while it was still
    // running.
    std::function<void(bool)> reply = std::move(reply_);
    reply_ = nullptr;
    closeOffer();
    // The reply may show the progress or end the session: the offer is gone by then.
    if (reply) reply(install);
}

void NativeUpdateUserDriver::closeOffer() {
    // The slot is nulled before the window is destroyed, so nothing reached from the destruction
    // sees a dying widget in it.
    if (GtkWidget* window = std::exchange(offer_, nullptr)) {
        // Without this, destroying the window would call back into the driver through the destroy
        // signal.
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

void NativeUpdateUserDriver::closeProgress() {
    // The timer stops before the window is destroyed, or a later pulse would reach a bar that no
    // longer exists.
    if (pulse_ != 0) g_source_remove(pulse_);
    pulse_ = 0;
    if (GtkWidget* window = std::exchange(progress_, nullptr)) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

// Takes the slot by reference, either upToDate_ or error_, and leaves it null. An empty slot is
// fine, so callers need not check first.
void NativeUpdateUserDriver::closeAlert(GtkWidget*& alert) {
    if (GtkWidget* window = std::exchange(alert, nullptr)) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

} // namespace vell
