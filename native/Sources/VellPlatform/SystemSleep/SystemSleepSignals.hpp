#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vell {

// Tells when the system is about to sleep and when it woke, from the login manager's
// "PrepareForSleep" signal (org.freedesktop.login1.Manager on /org/freedesktop/login1). Only the
// current owner of "org.freedesktop.login1" is believed: the same signal from anyone else on the
// bus is ignored. No bus or no login manager: it never reports and never fails. Takes no sleep
// inhibitor.
//
// The handler runs on the thread-default main context of the thread that made the object, which
// must keep iterating it; destroy the object on that thread too.
class SystemSleepSignals {
  public:
    using Handler = std::function<void(bool goingToSleep)>;

    // `busAddress`: a D-Bus message bus to listen on; none: the system bus.
    explicit SystemSleepSignals(Handler handler, std::optional<std::string> busAddress = std::nullopt);
    ~SystemSleepSignals();
    SystemSleepSignals(const SystemSleepSignals&) = delete;
    SystemSleepSignals& operator=(const SystemSleepSignals&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace vell
