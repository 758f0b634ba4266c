#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vell {

// Small per-user flags that outlive settings files, kept as a key file
// ("$XDG_CONFIG_HOME/com.vell.app/defaults.ini", group [Defaults]). Every read goes to the file
// and every write replaces it atomically, so separate objects over one file agree. Not for
// concurrent writers: the application touches it from its main thread only.
class UserDefaults {
  public:
    static constexpr const char* group = "Defaults";

    explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

    // The store at the standard place, computed from the environment now.
    static UserDefaults standard();
    static std::filesystem::path standardFile();

    // The flag's value; false when the key is absent, the file unreadable or the value not a
    // boolean.
    bool boolValue(const std::string& key) const;
    // The flag's value; none when the key is absent, the file unreadable or the value not a
    // boolean (for flags whose default is true).
    std::optional<bool> optionalBool(const std::string& key) const;
    // Stores the flag and keeps every other entry. A file that cannot be read as a key file is
    // replaced. Throws FileError when the folder or the file cannot be written.
    void setBool(const std::string& key, bool value);

    const std::filesystem::path& file() const noexcept { return file_; }

  private:
    std::filesystem::path file_;
};

} // namespace vell
