#pragma once

namespace vell {

// The application's own login item: whether the session starts it at login, and the calls that
// change that. Implementations are reference types called from the main thread.
class NativeLaunchAtLoginService {
  public:
    // The login-item states, in the order of their raw values.
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    virtual ~NativeLaunchAtLoginService() = default;

    virtual Status status() = 0;
    // Throw the service's own error. (`register` is a keyword in C++, hence the longer names.)
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;

    // Enabled, or waiting for the user's approval.
    static bool isRegistered(Status status) noexcept {
        return status == Status::enabled || status == Status::requiresApproval;
    }
};

} // namespace vell
