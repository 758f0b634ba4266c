#include "VellPlatform/SystemSleep/SystemSleepSignals.hpp"

#include <gio/gio.h>

namespace vell {

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kPath = "/org/freedesktop/login1";
} // namespace

struct SystemSleepSignals::State {
    Handler handler;
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    guint watch = 0;
    std::string owner; // the unique name that owns the login manager's name now; empty: none

    static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        auto* state = static_cast<State*>(data);
        // A bus name anyone could send from is not proof: the signal must come from the owner.
        if (!sender || state->owner.empty() || state->owner != sender) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        if (state->handler) state->handler(sleeping != FALSE);
    }
    static void onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        static_cast<State*>(data)->owner = owner ? owner : "";
    }
    static void onVanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<State*>(data)->owner.clear();
    }
};

SystemSleepSignals::SystemSleepSignals(Handler handler, std::optional<std::string> busAddress)
    : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    GError* error = nullptr;
    if (busAddress) {
        state_->connection = g_dbus_connection_new_for_address_sync(
            busAddress->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        state_->connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    }
    if (!state_->connection) {
        g_clear_error(&error);
        return;
    }
    state_->watch =
        g_bus_watch_name_on_connection(state_->connection, kLogin, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &State::onAppeared, &State::onVanished, state_.get(), nullptr);
    state_->subscription = g_dbus_connection_signal_subscribe(
        state_->connection, kLogin, kManager, "PrepareForSleep", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &State::onSignal, state_.get(), nullptr);
}

SystemSleepSignals::~SystemSleepSignals() {
    if (!state_->connection) return;
    if (state_->subscription) g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
    if (state_->watch) g_bus_unwatch_name(state_->watch);
    g_object_unref(state_->connection);
}

} // namespace vell
