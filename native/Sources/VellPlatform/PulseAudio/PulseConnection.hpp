#pragma once

#include "Base/VellError.hpp"
#include "VellPlatform/PulseAudio/PulseDeviceState.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vell {

// The sound server could not be reached or did not answer in time.
class PulseUnavailable : public VellError {
  public:
    PulseUnavailable() : VellError("The sound server is not available.") {}
};

// One client connection to the sound server (PulseAudio, or PipeWire's PulseAudio server), found
// through the library's usual rules (PULSE_SERVER first) and never spawned.
//
// The connection is made on first use and made again after the server dropped it or failed to
// answer, so a long-running caller survives a server restart. It keeps no device state: every
// query reads afresh. Every query waits at most `timeoutSeconds`; a dead or stuck server throws
// PulseUnavailable rather than hanging.
//
// Queries may come from any thread; they are served one at a time. The library runs its own
// thread: the subscriber is called there and must only hand the event on (post it to a queue);
// calling back into the connection from it would wait on itself.
class PulseConnection {
  public:
    struct Event {
        enum class Facility { source, server, card };
        enum class Type { added, changed, removed };
        Facility facility;
        Type type;
        std::uint32_t index;
    };
    using Subscriber = std::function<void(Event)>;

    explicit PulseConnection(double timeoutSeconds = 2.0);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // The default source, every source and every card.
    PulseDeviceState readDevices();
    // One source or card by index; nullopt when the server has none with that index.
    std::optional<PulseSource> source(std::uint32_t index);
    std::optional<PulseCard> card(std::uint32_t index);

    // Events about sources, cards and the server (where its default source lives). Every
    // connection subscribes as it is made, so events resume after a reconnection; a refused
    // subscription is not reported. Set once, before the first query.
    void setSubscriber(Subscriber subscriber);

    // Non-zero while the server has confirmed the subscription of the current connection: then
    // every later change of a source, card or the server comes as an event. The number is new
    // with every connection, so a caller that compares two readings also sees a reconnection
    // (and the events it may have missed) in between. 0 without a subscriber. Any thread.
    std::uint64_t subscription() const noexcept;

    struct Request;
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
