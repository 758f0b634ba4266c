#include "VellPlatform/Updates/UpdateRelaunch.hpp"

#include "VellPlatform/Updates/UpdateError.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace vell::UpdateRelaunch {

std::vector<std::string> currentArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

void execute(const std::filesystem::path& applicationFolder, const std::vector<std::string>& arguments) {
    const std::filesystem::path program = applicationFolder / "bin" / "VellNative";
    std::vector<std::string> copies = arguments;
    if (copies.empty()) copies.push_back(program.string());
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    throw UpdateError(UpdateErrorCase::relaunchFailed, std::strerror(errno));
}

} // namespace vell::UpdateRelaunch
