#pragma once

#include "Models/ModelAssetAccess.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vell {

// Finds, in one models folder, the folders a profile P owns and removes those no longer
// wanted:
//   generation       P-<UUID>
//   staging folder   .P-<UUID G>-install-<UUID S>   (building generation P-G)
//   receipt          P.json
// Only real directories count; symbolic links, files and everything else are never touched.
// Both operations block; a lease taken here is released before they return or throw.
namespace OwnedModelGenerations {

using Time = std::chrono::system_clock::time_point;

// A staging folder counts only when modified longer ago than this (exactly one day does not).
inline constexpr std::chrono::seconds staleAge{86'400};

// Removes every generation of `profile` except `retaining` and every staging folder older
// than a day, each under an exclusive lease on its generation; one that cannot be leased is
// skipped. Throws filesystem_error(EINVAL) for an empty profile or one holding "/" or "..",
// and the file system's error for a listing or removal failure. A missing root is fine.
void collect(const std::filesystem::path& root, const std::string& profile,
             const std::optional<std::filesystem::path>& retaining, const ModelAssetAccess& access, Time now);

// Uninstalls `profile`: its receipt (which must be root/<profile>.json, else
// filesystem_error(EINVAL) and nothing is removed), every generation and every staging
// folder whatever its age, all under one exclusive lease on `root` (its failure is thrown).
void remove(const std::filesystem::path& root, const std::string& profile,
            const std::filesystem::path& receipt, const ModelAssetAccess& access);

} // namespace OwnedModelGenerations

} // namespace vell
