/*
 * Derives the model folders from one root and picks the writing model's file. Each folder path is
 * a function-local static, built on first call and returned by reference; the subfolders call
 * root() themselves, so the order of first use does not matter.
 */
#include "Models/NativeModelLocation.hpp"

#include "Store/VellDataDirectory.hpp"

#include <system_error>

namespace vell::NativeModelLocation {

const std::filesystem::path& root() {
    static const std::filesystem::path path = VellDataDirectory::defaultDirectory() / "models";
    return path;
}

const std::filesystem::path& bestQualityDirectory() {
    static const std::filesystem::path path = root() / "parakeet-tdt-0.6b-v2";
    return path;
}

const std::filesystem::path& whisperDirectory() {
    static const std::filesystem::path path = root() / "whisper";
    return path;
}

const std::filesystem::path& grammarDirectory() {
    static const std::filesystem::path path = root() / "grammar";
    return path;
}

std::filesystem::path grammarModelURL(const NativeGrammarModel& model) {
    return detail::grammarModelURL(grammarDirectory(), model);
}

namespace detail {
std::filesystem::path grammarModelURL(const std::filesystem::path& grammarDirectory,
                                      const NativeGrammarModel& model) {
    const auto versioned = grammarDirectory / (model.id + "-" + model.revision) / model.filename;
    std::error_code error;
    // The error_code overload does not throw: a lookup that fails counts as absent and falls
    // through to the unversioned path.
    if (std::filesystem::exists(versioned, error)) return versioned;
    return grammarDirectory / model.filename;
}
} // namespace detail

} // namespace vell::NativeModelLocation
