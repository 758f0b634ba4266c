#pragma once

#include "Cleanup/NativeGrammarModel.hpp"

#include <filesystem>

// Where downloaded models live. Every component that downloads, checks, loads or removes a model
// asks here. Only computes paths: nothing is created or checked on disk except the one existence
// test of grammarModelURL.
namespace vell::NativeModelLocation {

// The data folder + "models". Computed at first use and kept for the process's life, so a later
// change of XDG_DATA_HOME or HOME is not seen.
const std::filesystem::path& root();
// root + "parakeet-tdt-0.6b-v2": the best-quality model, replaced whole by each installation.
const std::filesystem::path& bestQualityDirectory();
// root + "whisper": the Whisper generation folders and their receipts.
const std::filesystem::path& whisperDirectory();
// root + "grammar": the writing-cleanup model, its download files and the cleanup agreement copies.
const std::filesystem::path& grammarDirectory();

// A file of this name directly inside bestQualityDirectory makes the model count as not installed.
inline constexpr const char* validationPendingMarker = "vell-validation-pending";

// The writing model's file: grammarDirectory/<id>-<revision>/<filename> when a file exists there,
// else grammarDirectory/<filename> whether or not it exists. Size and checksum are checked
// elsewhere.
std::filesystem::path grammarModelURL(const NativeGrammarModel& model);

// The same folders under another root, for tests and tools that must not touch the user's data.
namespace detail {
std::filesystem::path grammarModelURL(const std::filesystem::path& grammarDirectory,
                                      const NativeGrammarModel& model);
}

} // namespace vell::NativeModelLocation
