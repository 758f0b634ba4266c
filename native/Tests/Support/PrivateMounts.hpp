#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell::test {

// Read-only volumes and small file systems for one test, in a mount namespace of the calling
// thread's own: nothing is mounted for the rest of the machine, and everything goes away with the
// test's process (ctest runs each test in its own). Root ignores permission bits, so a read-only
// mount is the only real way to refuse writes to every user. Threads started after entering see
// the mounts; threads already running do not, so enter before making what runs its own thread.
// Whatever this object mounted is detached again when it goes, so that the test's temporary
// folders can be removed; declare it after them.
class PrivateMounts {
  public:
    PrivateMounts() = default;
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;
    ~PrivateMounts() {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }

    // Nothing when the namespace is ready, else why not (neither root nor a user namespace).
    static std::optional<std::string> enter() {
        if (::unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            // As another user, through a user namespace; this needs a single-threaded process.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("no mount namespace: ") + std::strerror(errno);
            if (!writeFile("/proc/self/setgroups", "deny") ||
                !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return std::string("no user namespace mapping: ") + std::strerror(errno);
        }
        // Mounts made here must not spread back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts stay shared: ") + std::strerror(errno);
        return std::nullopt;
    }

    // `folder` (which exists) becomes read-only, with what it holds.
    bool makeReadOnly(const std::filesystem::path& folder) {
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        mounted_.push_back(folder);
        return ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    // A new, empty file system of `bytes` at `folder` (which exists).
    bool mountSmallFileSystem(const std::filesystem::path& folder, std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounted_.push_back(folder);
        return true;
    }

    // Gives the file system at `folder` (mounted by mountSmallFileSystem) a new size.
    static bool resizeSmallFileSystem(const std::filesystem::path& folder, std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

  private:
    static bool writeFile(const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return ::close(fd) == 0 && written;
    }

    std::vector<std::filesystem::path> mounted_;
};

} // namespace vell::test
