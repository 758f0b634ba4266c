#pragma once

// The real cleanup worker on a small generated model whose answer is fixed (the test program
// links VellGrammarModelFixture).

#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "GeneratedGrammarModel.hpp"
#include "Legal/VellLegalStore.hpp"

#include "VellNative/Controller/ControllerTestSupport/DictationFixture.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vell::test {

// Writes a model to `file` that answers `answer`, one token an entry.
inline void writeCleanupModel(const fs::path& file, std::vector<std::string> answer) {
    GeneratedGrammarModel generated;
    generated.answer = std::move(answer);
    fs::create_directories(file.parent_path());
    generated.write(file);
}

// Records that the cleanup terms were accepted, in the legal records at `records`.
inline void acceptCleanupTerms(const fs::path& records) {
    VellLegalStore(kAppDirectory / "share" / "Legal", records)
        .record({{VellLegalRecord::Event::cleanupAccepted,
                  {VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end()}}},
                "Agree", "1.0", std::nullopt, std::nullopt, 800'000'000);
}

// The real cleanup worker on `modelFile`. With `requireInstallation` the client checks the file
// against the catalog's pinned entry, which a generated file cannot match.
inline NativeGrammarWorkerClient::Configuration cleanupWorkerConfiguration(const fs::path& modelFile,
                                                                           bool requireInstallation = false) {
    NativeGrammarWorkerClient::Configuration configuration;
    configuration.workerURL = kAppDirectory / "bin" / "VellNativeEnhancementWorker";
    configuration.modelLocation = [modelFile](const NativeGrammarModel&) { return modelFile; };
    configuration.requireInstallation = requireInstallation;
    configuration.hasInstallationReceipt = [](const NativeGrammarModel&, const fs::path&) { return false; };
    return configuration;
}

} // namespace vell::test
