#pragma once

#include "Base/VellError.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vell {

// The process's registry of leases on model paths. Readers take shared leases, writers
// exclusive ones; an exclusive lease is refused while any lease holds the same path, a
// folder above it or anything below it. Paths are keyed in standard form with symbolic
// links resolved, compared exactly. Copies of a ModelAssetAccess share one registry.
class ModelAssetAccess {
  public:
    enum class FailureCase { inUse };
    class Failure : public CaseError<Failure, FailureCase> {
      public:
        static Failure inUse() {
            return Failure(FailureCase::inUse,
                           "This model is in use. Finish the current operation, then try again.");
        }

      private:
        using CaseError::CaseError;
    };

    // Held until release() or until the last reference goes away. Releasing twice, or
    // releasing and then dropping, removes the entry once.
    class Lease {
      public:
        explicit Lease(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }
        void release();

      private:
        std::mutex lock_;
        std::function<void()> cleanup_;
    };

    // A new, empty registry independent of shared().
    ModelAssetAccess();

    // The one registry of this process.
    static ModelAssetAccess& shared();

    // Throws Failure::inUse on a conflict, recording nothing.
    std::shared_ptr<Lease> acquire(const std::filesystem::path& path, bool exclusive) const;

    // The key under which `path` is leased.
    static std::string keyPath(const std::filesystem::path& path);

  private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
};

} // namespace vell
