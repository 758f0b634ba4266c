/*
 * Holds the table of cleanup models and finds an entry by its identifier, handing the caller a
 * copy.
 */
#include "Cleanup/NativeGrammarCatalog.hpp"

#include "Base/ModelHubConfiguration.hpp"

namespace vell::NativeGrammarCatalog {

const std::vector<NativeGrammarModel>& models() {
    // The repository name is read from ModelHubConfiguration only when the list is first built.
    // The revision, filename, sizeBytes and sha256 describe one file and must change together, or
    // verifyFile refuses the download.
    static const std::vector<NativeGrammarModel> list = {
        NativeGrammarModel{
            .id = "light-cleanup",
            .repository = std::string(ModelHubConfiguration::builtIn().cleanupRepository),
            .revision = "855f67caed130e1befc571b52bd181be2e858883",
            .filename = "gemma-2-2b-it-Q4_K_M.gguf",
            .label = "Light Cleanup",
            .sizeMB = 1709,
            .sizeBytes = 1'708'582'752,
            .sha256 = "e0aee85060f168f0f2d8473d7ea41ce2f3230c1bc1374847505ea599288a7787",
        },
    };
    return list;
}

std::optional<NativeGrammarModel> model(std::string_view id) {
    for (const NativeGrammarModel& entry : models()) {
        if (entry.id == id) {
            return entry;
        }
    }
    return std::nullopt;
}

} // namespace vell::NativeGrammarCatalog
