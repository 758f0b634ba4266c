#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vell {

// A running application as the workspace reported it: the owner of one top-level window. Copies
// share one record, so a termination noticed through any copy is seen by all.
class RunningApplication {
  public:
    struct Record {
        std::optional<pid_t> processIdentifier;
        std::optional<std::string> bundleIdentifier;
        std::optional<std::string> localizedName;
        std::uint64_t window = 0;
        int pidfd = -1; // owned; -1 without a process identifier or when it could not be opened
        std::atomic<bool> windowGone{false};
        ~Record();
    };

    explicit RunningApplication(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    // None when the window does not say which process it belongs to.
    std::optional<pid_t> processIdentifier() const noexcept { return record_->processIdentifier; }
    const std::optional<std::string>& bundleIdentifier() const noexcept { return record_->bundleIdentifier; }
    const std::optional<std::string>& localizedName() const noexcept { return record_->localizedName; }
    std::uint64_t window() const noexcept { return record_->window; }

    // The process has exited (seen through its pidfd, so a reused pid cannot hide it); without a
    // process, once the workspace saw its window destroyed.
    bool isTerminated() const;

    // The same application: the same process, or, when either has no process, the same window.
    bool isSame(const RunningApplication& other) const noexcept;

    const std::shared_ptr<Record>& record() const noexcept { return record_; }

  private:
    std::shared_ptr<Record> record_;
};

} // namespace vell
