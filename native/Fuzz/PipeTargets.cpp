// The workers' line reader over a real pipe, fed by a writer thread in chunks the input chooses.
#include "FuzzTargets.hpp"

#include "Base/Clock.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vell::Fuzz {

namespace {

// One writer thread for the process: a thread made and ended per input cost more than the input
// (its stack mapped and unmapped, the allocator's thread cache drained).
class Writer {
  public:
    Writer() : thread_([this] { loop(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Writes `payload` to `out` in chunks of `chunk` bytes, then closes `out`.
    void start(int out, std::string_view payload, std::size_t chunk) {
        {
            std::lock_guard lock(mutex_);
            out_ = out;
            payload_ = payload;
            chunk_ = chunk;
            busy_ = true;
        }
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return busy_ || quit_; });
            if (quit_) return;
            const int out = out_;
            const std::string_view payload = payload_;
            const std::size_t chunk = chunk_;
            lock.unlock();
            for (std::size_t at = 0; at < payload.size();) {
                const std::size_t length = std::min(chunk, payload.size() - at);
                const ssize_t written = ::write(out, payload.data() + at, length);
                if (written <= 0) break; // the reader gave up and closed its end
                at += static_cast<std::size_t>(written);
            }
            ::close(out);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int out_ = -1;
    std::string_view payload_;
    std::size_t chunk_ = 1;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

Writer& writerThread() {
    static Writer writer;
    return writer;
}

// Writes per input, at most: each one wakes the reader, so an input of tiny chunks would
// otherwise cost tens of thousands of thread switches.
constexpr std::size_t kMaximumWrites = 512;

// Bytes 0-1: the line limit (0 to 65535); byte 2: the writer's chunk size (1 to 256); the rest,
// up to kMaximumWrites chunks of it, goes down the pipe, which is then closed. Every line comes
// back whole and in order, no longer than the limit; a longer one is refused as oversized while
// the reader holds at most the limit plus one block; at the end of the pipe what was never a
// whole line is left pending.
void workerLine(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const std::int64_t limit = data[0] | (data[1] << 8);
    const std::size_t chunk = std::size_t{data[2]} + 1;
    const std::string_view payload = bytes(data + 3, std::min(size - 3, chunk * kMaximumWrites));

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) violated("no pipe");
    WorkerPipeIO::configure(fds[0]);
    Writer& writer = writerThread();
    writer.start(fds[1], payload, chunk);

    WorkerLineReader reader(fds[0]);
    std::size_t consumed = 0;
    std::optional<WorkerPipeIO::FailureCase> ended;
    while (!ended) {
        try {
            const std::string line = reader.readLine(uptimeNow() + 60, limit);
            VELL_FUZZ_CHECK(static_cast<std::int64_t>(line.size()) <= limit);
            VELL_FUZZ_CHECK(payload.substr(consumed, line.size()) == line);
            VELL_FUZZ_CHECK(consumed + line.size() < payload.size() &&
                            payload[consumed + line.size()] == '\n');
            consumed += line.size() + 1;
        } catch (const WorkerPipeIO::Failure& failure) {
            ended = failure.errorCase();
        }
        VELL_FUZZ_CHECK(reader.pending().size() <=
                        static_cast<std::size_t>(limit) + WorkerLineReader::kBlockSize);
        VELL_FUZZ_CHECK(payload.substr(consumed, reader.pending().size()) == reader.pending());
    }
    const std::string_view rest = payload.substr(consumed);
    const std::size_t newline = rest.find('\n');
    if (*ended == WorkerPipeIO::FailureCase::oversized) {
        VELL_FUZZ_CHECK(std::min(newline, rest.size()) > static_cast<std::size_t>(limit));
    } else {
        VELL_FUZZ_CHECK(*ended == WorkerPipeIO::FailureCase::closed);
        VELL_FUZZ_CHECK(newline == std::string_view::npos && reader.pending() == rest);
    }
    ::close(fds[0]);
    writer.wait();
}

} // namespace

std::vector<Target> pipeTargets() {
    return {{"worker-line", workerLine}};
}

} // namespace vell::Fuzz
