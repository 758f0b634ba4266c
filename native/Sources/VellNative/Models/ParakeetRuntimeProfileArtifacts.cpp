/*
 * Tests a model folder for its required entries; the profile overload merely supplies the folder.
 */
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"

#include "Models/NativeModelLocation.hpp"

#include <system_error>

namespace vell {

bool artifactsPresent(ParakeetRuntimeProfile) {
    return artifactsPresent(NativeModelLocation::bestQualityDirectory());
}

bool artifactsPresent(const std::filesystem::path& directory) {
    for (std::string_view name : parakeetArtifactNames) {
        std::error_code error;
        // The error_code overload turns an unreadable path into a missing one, not an exception.
        if (!std::filesystem::exists(directory / name, error)) return false;
    }
    return true;
}

} // namespace vell
