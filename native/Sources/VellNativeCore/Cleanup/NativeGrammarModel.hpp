#pragma once

#include <cstdint>
#include <string>

namespace vell {

// One pinned cleanup model file: where it is published and exactly which bytes it must hold.
struct NativeGrammarModel {
    std::string id;         // stable identifier; also the name of the install folder
    std::string repository; // owner/name on the model hub
    std::string revision;   // pinned commit, 40 lower-case hexadecimal digits
    std::string filename;   // the file's name in the repository and on disk
    std::string label;      // shown to the user
    std::int64_t sizeMB;    // approximate size for display, in millions of bytes
    std::int64_t sizeBytes; // exact size
    std::string sha256;     // 64 lower-case hexadecimal digits

    friend bool operator==(const NativeGrammarModel&, const NativeGrammarModel&) = default;
};

} // namespace vell
