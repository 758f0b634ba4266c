#pragma once

#include "Base/VellError.hpp"

#include <cstring>
#include <filesystem>
#include <string>

namespace vell {

// A file operation that failed, with the errno it failed with and the path it was about.
class FileError : public VellError {
  public:
    FileError(int errorNumber, std::filesystem::path path, const std::string& action)
        : VellError("Couldn’t " + action + " " + path.string() + ": " + std::strerror(errorNumber) + "."),
          errorNumber_(errorNumber), path_(std::move(path)) {}

    int errorNumber() const noexcept { return errorNumber_; }
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    int errorNumber_;
    std::filesystem::path path_;
};

} // namespace vell
