#pragma once

#include <string_view>

// Build settings: a packager may point the application at another hub or mirror by
// defining these when configuring, e.g. -DVELL_MODEL_HUB_HOST=\"hub.example\".
#ifndef VELL_MODEL_HUB_HOST
#define VELL_MODEL_HUB_HOST "huggingface.co"
#endif
#ifndef VELL_MODEL_HUB_SHORT_HOST
#define VELL_MODEL_HUB_SHORT_HOST "hf.co"
#endif
#ifndef VELL_MODEL_HUB_PARAKEET_ACCOUNT
#define VELL_MODEL_HUB_PARAKEET_ACCOUNT "FluidInference"
#endif
#ifndef VELL_MODEL_HUB_WHISPER_REPOSITORY
#define VELL_MODEL_HUB_WHISPER_REPOSITORY "argmaxinc/whisperkit-coreml"
#endif

#ifndef VELL_MODEL_HUB_CLEANUP_REPOSITORY
#define VELL_MODEL_HUB_CLEANUP_REPOSITORY "bartowski/gemma-2-2b-it-GGUF"
#endif

namespace vell {

// Where the pinned speech models are published. Host names are lower case; downloads are
// accepted only from these two hosts and their subdomains.
struct ModelHubConfiguration {
    std::string_view hubHost;
    std::string_view shortHost;
    // Account that publishes the Core ML conversion of the Parakeet model.
    std::string_view parakeetAccount;
    // "owner/name" of the repository with the Core ML conversions of Whisper.
    std::string_view whisperRepository;
    // "owner/name" of the repository with the 4-bit quantised writing-cleanup model.
    std::string_view cleanupRepository;

    static constexpr ModelHubConfiguration builtIn() {
        return {VELL_MODEL_HUB_HOST, VELL_MODEL_HUB_SHORT_HOST, VELL_MODEL_HUB_PARAKEET_ACCOUNT,
                VELL_MODEL_HUB_WHISPER_REPOSITORY, VELL_MODEL_HUB_CLEANUP_REPOSITORY};
    }
};

} // namespace vell
