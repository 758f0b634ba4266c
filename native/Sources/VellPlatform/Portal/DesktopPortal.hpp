#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace vell {

// Our own connection to the session bus for the desktop portal (org.freedesktop.portal.Desktop).
// A connection of its own because a portal from 1.20 on ties the application id to the connection
// at its first call, and GTK may have called the portal on the shared one already. One per
// process while anything holds it. Main thread only.
class DesktopPortal {
  public:
    // The id the portal knows us by; a desktop entry of that name describes the application.
    static constexpr const char* applicationId = "com.vell.app";
    static constexpr const char* busName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

    // Portal responses: 0 success, 1 cancelled by the user, 2 anything else.
    using ResponseHandler = std::function<void(std::uint32_t response, GVariant* results)>;

    // The process's connection; nullptr without a session bus. The first open registers our
    // application id where the portal has a registry (1.20 on); a portal without one is fine.
    // A connection that closed, or one to another bus than the environment names now, is not
    // handed out again: the next open connects anew.
    static std::shared_ptr<DesktopPortal> open();
    // Whether open() would still answer this connection.
    bool isCurrent() const;

    ~DesktopPortal();
    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    GDBusConnection* connection() const noexcept { return connection_; }
    // The interface's version property; 0 when the portal does not offer it (or is not there).
    std::uint32_t version(const char* interface) const;
    // Whether the registry took our id (false also on a portal without a registry).
    bool registered() const noexcept { return registered_; }

    // A token no other request of this connection used, for handle_token and
    // session_handle_token.
    std::string newToken();

    // Calls `method` on the portal; `parameters` (floating or not, consumed) carry `token` as the
    // handle_token of their options. `onResponse` runs once on `context`, with the Request's
    // response, or with 2 and no results when the call itself fails. The Response signal is
    // subscribed before the call, as a fast portal may answer before the call returns.
    void request(const char* interface, const char* method, GVariant* parameters, const std::string& token,
                 GMainContext* context, ResponseHandler onResponse);
    // A call without a Request object (Session.Close, Notify…); the reply is dropped.
    void callAndForget(const char* path, const char* interface, const char* method, GVariant* parameters);

    struct PendingRequest; // one call's wait for its Response

  private:
    explicit DesktopPortal(GDBusConnection* connection);
    void registerApplication();

    GDBusConnection* connection_ = nullptr;
    std::string busNamed_; // DBUS_SESSION_BUS_ADDRESS when it connected
    // Requests still waiting for their Response: dropped, unanswered, with the connection.
    std::vector<std::weak_ptr<PendingRequest>> pending_;
    std::string senderPath_; // the unique name as a request path element
    bool registered_ = false;
    std::uint64_t nextToken_ = 1;
};

} // namespace vell
