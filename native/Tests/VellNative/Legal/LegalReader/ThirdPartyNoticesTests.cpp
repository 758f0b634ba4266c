// The third-party notices against the application folder as built: every library a program or a
// shipped library links by name (its NEEDED entries, read with objdump) has its notice.

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vell {
namespace {

namespace fs = std::filesystem;

const fs::path kApplicationFolder = VELL_APP_DIR;
const fs::path kNotices = fs::path(VELL_TEST_SOURCE_DIR) / ".." / ".." / ".." / ".." / "Resources" / "Legal" /
                          "Third-Party-Notices.txt";

std::string readText(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// What `tool` prints for `file`; a failure of the tool fails the test.
std::string toolOutput(const char* tool, std::vector<std::string> arguments, const fs::path& file) {
    ChildProcess::Options options;
    options.executable = tool;
    arguments.push_back(file.string());
    options.arguments = std::move(arguments);
    options.pipeStandardOutput = true;
    ChildProcess child(std::move(options));
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.standardOutput(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    const auto ended = child.waitForExit(uptimeNow() + 60);
    EXPECT_TRUE(ended && ended->reason == ChildProcess::Termination::Reason::exit && ended->status == 0)
        << tool << " failed on " << file;
    return output;
}

// The NEEDED entries of one ELF file, as objdump prints its dynamic section.
std::vector<std::string> neededLibraries(const fs::path& file) {
    const std::string output = toolOutput("/usr/bin/objdump", {"-p"}, file);
    std::vector<std::string> needed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag, name;
        if (words >> tag >> name && tag == "NEEDED") needed.push_back(name);
    }
    return needed;
}

bool isElf(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    char magic[4] = {};
    return stream.read(magic, 4) && std::string(magic, 4) == "\x7f"
                                                             "ELF";
}

// The sanitizer trees link their runtimes; a release build has none, and ships none.
bool isSanitizerRuntime(const std::string& name) {
    for (const char* prefix : {"libasan.", "libtsan.", "libubsan.", "liblsan."})
        if (name.starts_with(prefix)) return true;
    return false;
}

TEST(ThirdPartyNotices, EveryLibraryTheApplicationFolderLinksHasANotice) {
    const std::string notices = readText(kNotices);
    ASSERT_FALSE(notices.empty()) << kNotices;

    // Each program the application starts, and the libraries shipped beside them.
    std::vector<fs::path> files;
    for (const char* program : {"VellNative", "VellNativeAudioWorker", "VellNativeClipboardWorker",
                                "VellNativeEnhancementWorker", "VellNativeRecognitionWorker"}) {
        EXPECT_TRUE(fs::exists(kApplicationFolder / "bin" / program)) << program;
    }
    for (const char* folder : {"bin", "lib"}) {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(kApplicationFolder / folder, missing))
            if (entry.is_regular_file() && isElf(entry.path())) files.push_back(entry.path());
    }
    ASSERT_GE(files.size(), 5u);

    // Each library linked by name, with one file that links it.
    std::map<std::string, fs::path> linked;
    for (const fs::path& file : files)
        for (const std::string& name : neededLibraries(file))
            if (!isSanitizerRuntime(name)) linked.emplace(name, file);
    EXPECT_TRUE(linked.contains("libsimdjson.so.14"))
        << "the JSON reader is linked, so the check reads NEEDED";
    // The notices' index names each with the section that holds its licence.
    for (const auto& [name, file] : linked)
        EXPECT_NE(notices.find("\n  " + name + ": section "), std::string::npos)
            << file.filename().string() << " links " << name << ", which the third-party notices do not name";
}

// Quendle's terms are its own, so no program may load GPL-3 code: not by name, and not through a
// library it links (the Ayatana indicator libraries came in through the menu-bar library).
TEST(ThirdPartyNotices, NoProgramLoadsTheGplIndicatorLibraries) {
    for (const char* program : {"VellNative", "VellNativeAudioWorker", "VellNativeClipboardWorker",
                                "VellNativeEnhancementWorker", "VellNativeRecognitionWorker"}) {
        // ldd lists every library the loader maps, at any depth.
        const std::string loaded = toolOutput("/usr/bin/ldd", {}, kApplicationFolder / "bin" / program);
        EXPECT_NE(loaded.find("libc.so.6"), std::string::npos) << "ldd listed nothing for " << program;
        for (const char* library : {"libayatana-indicator3", "libayatana-ido3"})
            EXPECT_EQ(loaded.find(library), std::string::npos) << program << " loads " << library;
    }
}

} // namespace
} // namespace vell
