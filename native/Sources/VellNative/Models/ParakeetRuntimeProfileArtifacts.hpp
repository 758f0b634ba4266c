#pragma once

#include "Speech/ParakeetRuntimeProfile.hpp"

#include <array>
#include <filesystem>
#include <string_view>

namespace vell {

// The entries a best-quality model folder must hold before the model counts as installed, in the
// order they are looked for. Only existence is tested here; sizes and digests are the worker's.
inline constexpr std::array<std::string_view, 5> parakeetArtifactNames = {
    "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
    "parakeet_vocab.json"};

// Every artifact exists in NativeModelLocation::bestQualityDirectory(); stops at the first one
// missing.
bool artifactsPresent(ParakeetRuntimeProfile profile);
// The same test on another folder.
bool artifactsPresent(const std::filesystem::path& directory);

} // namespace vell
