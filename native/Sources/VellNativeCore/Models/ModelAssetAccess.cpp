#include "Models/ModelAssetAccess.hpp"

#include "Models/ModelPath.hpp"

#include <uuid/uuid.h>

#include <array>
#include <map>

namespace vell {

namespace {

using LeaseID = std::array<unsigned char, 16>;

LeaseID freshLeaseID() {
    uuid_t value;
    uuid_generate_random(value);
    LeaseID id;
    std::copy(std::begin(value), std::end(value), id.begin());
    return id;
}

bool overlaps(const std::string& a, const std::string& b) {
    return ModelPath::isSameOrInside(a, b) || ModelPath::isSameOrInside(b, a);
}

} // namespace

struct ModelAssetAccess::Registry {
    struct Owner {
        std::string keyPath;
        bool exclusive;
    };
    std::mutex lock;
    std::map<LeaseID, Owner> owners;
};

void ModelAssetAccess::Lease::release() {
    std::function<void()> cleanup;
    {
        std::lock_guard guard(lock_);
        cleanup.swap(cleanup_);
    }
    // Outside the lease's lock: the cleanup takes the registry's lock.
    if (cleanup) cleanup();
}

ModelAssetAccess::ModelAssetAccess() : registry_(std::make_shared<Registry>()) {}

ModelAssetAccess& ModelAssetAccess::shared() {
    static ModelAssetAccess instance;
    return instance;
}

std::string ModelAssetAccess::keyPath(const std::filesystem::path& path) {
    return ModelPath::resolvedOrStandardized(path).native();
}

std::shared_ptr<ModelAssetAccess::Lease> ModelAssetAccess::acquire(const std::filesystem::path& path,
                                                                   bool exclusive) const {
    // Resolving links touches the file system, so it happens before the lock.
    std::string key = keyPath(path);
    const LeaseID id = freshLeaseID();
    {
        std::lock_guard guard(registry_->lock);
        for (const auto& [other, owner] : registry_->owners) {
            if ((exclusive || owner.exclusive) && overlaps(key, owner.keyPath)) throw Failure::inUse();
        }
        registry_->owners.emplace(id, Registry::Owner{std::move(key), exclusive});
    }
    // The cleanup keeps the registry alive as long as the lease.
    return std::make_shared<Lease>([registry = registry_, id] {
        std::lock_guard guard(registry->lock);
        registry->owners.erase(id);
    });
}

} // namespace vell
