#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vell {

// Which processes ask the X display ($DISPLAY) for a selection's data, whoever owns it: X RECORD
// reports every client's ConvertSelection requests, X-Resource tells each client's process. Where
// the compositor's X11 window manager owns the selection and reads the Wayland clipboard for its
// X11 clients (sway with XWayland), that read names no reader; the request that caused it does.
// Two connections of its own (RECORD sends what it intercepts on a second one); one thread uses it.
// Each wait on the server is bounded; the loss of the server is survived (see X11Connection).
// It records only requests for the selection; nothing else of any client is looked at.
class X11SelectionRequests {
  public:
    // Watches requests for `selection` ("CLIPBOARD", "PRIMARY") with one of `targets` from now on.
    // Null where no X display can be opened, or it has no RECORD or no X-Resource 1.2.
    static std::unique_ptr<X11SelectionRequests> open(std::string_view selection,
                                                      const std::vector<std::string>& targets);
    ~X11SelectionRequests();
    X11SelectionRequests(const X11SelectionRequests&) = delete;
    X11SelectionRequests& operator=(const X11SelectionRequests&) = delete;

    // Forgets every request the server took before this call. False where the server no longer
    // answers in time (it ended or stalled): nothing it tells from then on can be trusted.
    bool forget();

    // Whether the server still answers, every request it took before this call recorded.
    bool answering();

    // A client that asked: its resource-id base, and its process where the server can tell (0
    // where not).
    struct Asker {
        unsigned long client = 0;
        pid_t process = 0;
        bool operator==(const Asker&) const = default;
    };
    // The clients that asked since open or forget(), including every request the server took
    // before this call.
    std::vector<Asker> askers();

    // The resource-id base of the client that created `window`: the bits of its id above the
    // server's resource-id mask.
    unsigned long clientOf(unsigned long window) const;

    struct Impl;

  private:
    explicit X11SelectionRequests(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
