#include "FocusedWindow/FocusedWindowSource.hpp"

#include "FocusedWindow/KWinFocus.hpp"
#include "FocusedWindow/SwayFocus.hpp"

#include <map>
#include <mutex>

namespace vell {

namespace {

class SwaySource final : public FocusedWindowSource {
  public:
    explicit SwaySource(pid_t compositor) : compositor_(compositor) {}
    // sway answers from its own loop at once: asked afresh each time.
    std::optional<FocusedWindowOwner> focusedWindowOwner() override { return swayFocusedWindowOwner(compositor_); }

  private:
    pid_t compositor_;
};

} // namespace

std::shared_ptr<FocusedWindowSource> focusedWindowSourceFor(pid_t compositor) {
    if (compositor <= 0) return nullptr;
    // The clipboard and the primary selection ask alike: one script in KWin serves both.
    static std::mutex mutex;
    static std::map<pid_t, std::weak_ptr<FocusedWindowSource>> sources;
    const std::lock_guard lock(mutex);
    if (auto source = sources[compositor].lock()) return source;
    std::shared_ptr<FocusedWindowSource> source;
    if (swayServes(compositor))
        source = std::make_shared<SwaySource>(compositor);
    else
        source = std::make_shared<KWinFocus>(compositor);
    sources[compositor] = source;
    return source;
}

} // namespace vell
