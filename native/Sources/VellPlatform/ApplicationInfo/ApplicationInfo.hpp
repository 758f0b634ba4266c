#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vell {

// What an application folder ("Quendle/", holding bin/ and share/) says about itself in its
// information file, share/application.ini: a key file whose [Application] group names the
// identifier, the display version and the build.
struct ApplicationInfo {
    static constexpr const char* group = "Application";

    // Each value is absent when the file does not hold it as a string.
    std::optional<std::string> identifier;
    std::optional<std::string> version;
    std::optional<std::string> build;
    // The signed update feed's address and the Base64 Ed25519 key that signs updates.
    std::optional<std::string> updateFeedURL;
    std::optional<std::string> updatePublicKey;

    // The information file of an application folder: "<folder>/share/application.ini".
    static std::filesystem::path file(const std::filesystem::path& applicationFolder);

    // Reads the information file of `applicationFolder`; none when it is missing, unreadable or
    // not a key file with an [Application] group. Never throws.
    static std::optional<ApplicationInfo> read(const std::filesystem::path& applicationFolder);

    // The running copy's application folder: the parent of the folder that holds the running
    // executable, links resolved. Throws FileError when /proc/self/exe cannot be read.
    static std::filesystem::path mainApplicationFolder();

    // The running copy's information; every value is absent when its file cannot be read.
    static ApplicationInfo main();
};

} // namespace vell
