#pragma once

#include "Cleanup/NativeGrammarModel.hpp"

#include <optional>
#include <string_view>
#include <vector>

// The pinned cleanup models.
namespace vell::NativeGrammarCatalog {

inline constexpr std::string_view defaultModelID = "light-cleanup";

// Built once on first use; holds the one "light-cleanup" model.
const std::vector<NativeGrammarModel>& models();

// The first model whose identifier equals `id` exactly (letter case included).
std::optional<NativeGrammarModel> model(std::string_view id);

} // namespace vell::NativeGrammarCatalog
