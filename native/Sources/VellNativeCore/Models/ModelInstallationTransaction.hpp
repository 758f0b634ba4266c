#pragma once

#include "Models/ModelAssetAccess.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace vell {

// Replaces a model folder in one step. Holds an exclusive lease on the destination and a
// private staging folder beside it (".<name>-install-<UUID>", mode 0700); commit puts the
// staged content in place atomically. When the transaction ends, whatever is left in
// staging (including the previous content after a swap) is removed and the lease released.
// One owner uses a transaction; it is not synchronised.
class ModelInstallationTransaction {
  public:
    // Throws ModelAssetAccess::Failure::inUse (nothing created) or the file system's error
    // (std::filesystem::filesystem_error, lease released).
    ModelInstallationTransaction(std::filesystem::path destination, const ModelAssetAccess& access);
    ModelInstallationTransaction(const ModelInstallationTransaction&) = delete;
    ModelInstallationTransaction& operator=(const ModelInstallationTransaction&) = delete;
    ~ModelInstallationTransaction();

    const std::filesystem::path& staging() const noexcept { return staging_; }
    const std::filesystem::path& destination() const noexcept { return destination_; }
    bool committed() const noexcept { return committed_; }

    // Puts `contentsOf` (the staging folder itself when absent, else an item inside it) at
    // the destination. An existing destination is exchanged with it in one rename, so the
    // old content waits in staging until the end. Failures are filesystem_error:
    // EALREADY after a successful commit, EINVAL for content outside staging (nothing
    // moves), and the errno of the rename, with the destination and staging unchanged when
    // the exchange is refused.
    void commit(const std::optional<std::filesystem::path>& contentsOf = std::nullopt);

  private:
    std::filesystem::path destination_;
    std::filesystem::path staging_;
    bool committed_ = false;
    std::shared_ptr<ModelAssetAccess::Lease> lease_;
};

} // namespace vell
