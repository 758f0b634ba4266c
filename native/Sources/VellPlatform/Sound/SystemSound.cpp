#include "VellPlatform/Sound/SystemSound.hpp"

#include "Base/ApplicationFolder.hpp"

namespace vell {

std::shared_ptr<SystemSound> SystemSound::named(std::string_view name) {
    return named(name, ApplicationFolder::shareDirectory() / "sounds");
}

// Not backed by a sound server yet: every lookup finds nothing.
std::shared_ptr<SystemSound> SystemSound::named(std::string_view, const std::filesystem::path&) { return nullptr; }

} // namespace vell
