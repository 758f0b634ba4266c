#pragma once

// A private message bus and a login-manager stand-in on it, for tests of sleep and wake (no
// login manager runs here).

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNative/Recording/MicrophoneRecorderScripted/RecorderTestSupport.hpp"

#include <gio/gio.h>

#include <stdexcept>
#include <string>

namespace vell::test {

// A message bus of the test's own: a dbus-daemon in a temporary folder.
class PrivateBus {
  public:
    PrivateBus()
        : daemon_({"/usr/bin/dbus-daemon",
                   {"--session", "--nofork", "--nopidfile", "--address=unix:dir=" + folder_.path().string(),
                    "--print-address=1"},
                   std::nullopt,
                   false,
                   true,
                   {}}) {
        WorkerPipeIO::configure(daemon_.standardOutput());
        WorkerLineReader reader(daemon_.standardOutput());
        address_ = reader.readLine(uptimeNow() + 20, 4096);
    }
    const std::string& address() const { return address_; }

  private:
    RecorderFolder folder_;
    ChildProcess daemon_;
    std::string address_;
};

inline GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    return connection;
}

// A connection on the bus that can send the login manager's signal; FakeLogind also owns the
// login manager's name, standing in for logind, which this machine may not run.
class SignalSender {
  public:
    explicit SignalSender(const std::string& address) : connection_(connect(address)) {}
    ~SignalSender() { g_object_unref(connection_); }

    void prepareForSleep(bool sleeping) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

  protected:
    GDBusConnection* connection_;
};

class FakeLogind : public SignalSender {
  public:
    explicit FakeLogind(const std::string& address) : SignalSender(address) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) throw std::runtime_error("the login manager's name could not be owned");
        g_variant_unref(reply);
    }
};

} // namespace vell::test
