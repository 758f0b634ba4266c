#pragma once

// A pipe source of the shared sound server fed at the pace of a microphone.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vell::test {

inline std::string pactl(const std::string& arguments) {
    std::string output;
    FILE* pipe = ::popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

// Fed with a 440 Hz tone of `amplitude` (0: digital silence) in 20 ms blocks until it is removed;
// never fed when `fed` is false, like a microphone whose route delivers nothing.
class FedPipeSource {
  public:
    FedPipeSource(const std::filesystem::path& folder, std::string name, const std::string& description,
                  float amplitude = 0.05f, bool fed = true)
        : name_(std::move(name)), fifo_(folder / (name_ + ".fifo")), amplitude_(amplitude) {
        const std::string loaded = pactl(
            "load-module module-pipe-source source_name=" + name_ + " file=" + fifo_.string() +
            " format=float32le rate=48000 channels=1 source_properties=device.description=" + description);
        module_ = std::stoul(loaded);
        if (fed) feeder_ = std::thread([this] { feed(); });
    }
    ~FedPipeSource() {
        stop_ = true;
        pactl("unload-module " + std::to_string(module_));
        if (feeder_.joinable()) feeder_.join();
    }
    FedPipeSource(const FedPipeSource&) = delete;
    FedPipeSource& operator=(const FedPipeSource&) = delete;

  private:
    void feed() {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::vector<float> block(960);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t n = 0; !stop_; ++n) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] =
                    amplitude_ * static_cast<float>(std::sin(2 * M_PI * 440 * double(n * 960 + i) / 48000));
            std::this_thread::sleep_until(next);
            if (::write(fd, block.data(), block.size() * sizeof(float)) <= 0) break;
            // A microphone never makes up for time the server did not read: after a blocked write
            // the pace starts again from now instead of writing the missed seconds in one burst,
            // which would overflow a capture's ring.
            next = std::max(next + std::chrono::milliseconds(20), std::chrono::steady_clock::now());
        }
        ::close(fd);
    }

    std::string name_;
    std::filesystem::path fifo_;
    float amplitude_;
    unsigned long module_ = 0;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

} // namespace vell::test
