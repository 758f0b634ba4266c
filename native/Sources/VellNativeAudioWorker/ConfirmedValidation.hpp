#pragma once

#include <cstdint>
#include <optional>

namespace vell {

// Lets an input's validation rest on its last answer from the sound server while the server has
// said nothing about the device since. Asking costs a round trip that wakes two or three threads
// here and the server's; a capture validates ten times a second. The server announces every
// change of a source (format, suspension, removal) as an event on a subscribed connection, so
// while no event came over the same subscription the answer is still the server's. After
// `longestRestSeconds` the server is asked again anyway.
//
// Used on the input's controlling thread only; the event count is read from the input's own
// atomic counter, bumped on the connection's thread.
class ConfirmedValidation {
  public:
    static constexpr double longestRestSeconds = 1.0;

    // Taken before asking the server, so an event that comes during the questions counts.
    struct Moment {
        std::uint64_t events = 0;       // events about the device seen so far
        std::uint64_t subscription = 0; // PulseConnection::subscription(); 0: none in force
        double uptime = 0;
    };

    // The last confirmed answer still stands at `now`.
    bool holds(const Moment& now) const noexcept {
        return confirmed_ && now.subscription != 0 && now.subscription == confirmed_->subscription &&
               now.events == confirmed_->events && now.uptime >= confirmed_->uptime &&
               now.uptime - confirmed_->uptime < longestRestSeconds;
    }
    // The server was asked at `moment` and everything matched.
    void confirm(const Moment& moment) noexcept { confirmed_ = moment; }
    void forget() noexcept { confirmed_.reset(); }

  private:
    std::optional<Moment> confirmed_;
};

} // namespace vell
