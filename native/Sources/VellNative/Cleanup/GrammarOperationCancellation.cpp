/*
 * Cancel and bind may come in either order: flag and child change under one lock, so whichever
 * runs second sees the first and stops the session.
 */
#include "Cleanup/GrammarOperationCancellation.hpp"

#include "Cleanup/GrammarProcessSession.hpp"

namespace vell {

void GrammarOperationCancellation::cancel() {
    std::shared_ptr<GrammarProcessSession> child;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        // The local keeps the session alive until the stop below.
        child = std::move(child_);
    }
    if (child) child->stop();
}

void GrammarOperationCancellation::bind(std::shared_ptr<GrammarProcessSession> session) {
    bool cancelled = false;
    {
        std::lock_guard guard(lock_);
        child_ = session;
        cancelled = cancelled_;
    }
    if (cancelled && session) session->stop();
}

bool GrammarOperationCancellation::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

} // namespace vell
