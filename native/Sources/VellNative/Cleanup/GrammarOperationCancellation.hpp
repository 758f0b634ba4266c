#pragma once

#include <memory>
#include <mutex>

namespace vell {

class GrammarProcessSession;

// Ties one prepare or correct call's cancellation to whichever worker process the call is using
// at the moment, so that cancelling the caller kills that process wherever the call stands.
//
// Threads: cancel() runs on the cancelling thread (a stop callback), bind() on the operation
// thread. Its own lock and a session's lock are never held together: each releases its own
// before it touches the session.
class GrammarOperationCancellation {
  public:
    // Marks the operation cancelled and stops the bound session, if any.
    void cancel();
    // Makes `session` the bound one; stops it at once when the operation is already cancelled.
    void bind(std::shared_ptr<GrammarProcessSession> session);
    bool isCancelled() const;

  private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::shared_ptr<GrammarProcessSession> child_;
};

} // namespace vell
