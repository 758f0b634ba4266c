#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell::test {

// What a failing case prints once, right after its first failure: the last lines of what the
// programs it started said (the application's support log and standard error, a paste target's
// own lines), so that a failure seen once on a loaded CI machine tells what happened without a
// rerun. A FailureNote names one such text for as long as the object that can read it lives; one
// that ends before the case fails leaves what it read last to be printed in its place.
//
// Notes are made, read and ended on the test's main thread (a failure on another thread reads
// them there too: keep the readers to files and non-blocking pipes).

// The last `count` lines of `text`, and of those no more than the last `bytes`, said to be the
// last when some were left out.
inline std::string lastLines(std::string_view text, std::size_t count = 200, std::size_t bytes = 64 * 1024) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        const std::size_t newline = text.find('\n', at);
        at = newline == std::string_view::npos ? text.size() : newline + 1;
    }
    std::string result;
    std::size_t from = 0;
    if (starts.size() > count) {
        from = starts[starts.size() - count];
        result = "[" + std::to_string(starts.size() - count) + " earlier lines left out]\n";
    }
    if (text.size() - from > bytes) {
        from = text.size() - bytes;
        result = "[all but the last " + std::to_string(bytes) + " bytes left out]\n";
    }
    result.append(text.substr(from));
    if (!result.empty() && result.back() != '\n') result += '\n';
    return result;
}

// A file's text, empty when it cannot be read.
inline std::string failureFileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The support log in `folder` (XDG_STATE_HOME/Quendle), oldest first: the rotated files
// (vell.log.N … vell.log.1) before vell.log, as far back as `count` lines reach.
inline std::string supportLogText(const std::filesystem::path& folder, std::size_t count = 200) {
    std::string text = failureFileText(folder / "vell.log");
    for (int number = 1; number < 100; ++number) {
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if (lines >= count) break;
        const std::filesystem::path rotated = folder / ("vell.log." + std::to_string(number));
        std::error_code missing;
        if (!std::filesystem::exists(rotated, missing)) break;
        text = "[" + rotated.filename().string() + "]\n" + failureFileText(rotated) + "[" +
               (number == 1 ? std::string("vell.log") : "vell.log." + std::to_string(number - 1)) + "]\n" +
               text;
    }
    return text;
}

class FailureNote;

namespace failureReport {

struct Entry {
    const FailureNote* note = nullptr; // null once it ended
    std::string title;
    std::function<std::string()> read;
    std::string lastRead; // once it ended
};

class Registry {
  public:
    static Registry& instance() {
        // Never destroyed: notes of static objects may end after GoogleTest's own teardown.
        static Registry* registry = [] {
            auto* made = new Registry;
            ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(*made));
            return made;
        }();
        return *registry;
    }

    void add(const FailureNote* note, std::string title, std::function<std::string()> read) {
        std::lock_guard held(lock_);
        entries_.push_back(Entry{note, std::move(title), std::move(read), {}});
    }

    void remove(const FailureNote* note) {
        std::function<std::string()> read;
        {
            std::lock_guard held(lock_);
            const auto found = find(note);
            if (found == entries_.end()) return;
            // A case that already failed printed it; one that passes has no use for it.
            if (printed_ || !::testing::UnitTest::GetInstance()->current_test_info()) {
                entries_.erase(found);
                return;
            }
            read = found->read;
        }
        // Read outside the lock: a reader may log or fail.
        std::string last = read ? read() : std::string();
        std::lock_guard held(lock_);
        const auto found = find(note);
        if (found == entries_.end()) return;
        found->note = nullptr;
        found->read = nullptr;
        found->lastRead = lastLines(last);
    }

    void print() {
        std::vector<std::pair<std::string, std::function<std::string()>>> live;
        std::vector<std::pair<std::string, std::string>> ended;
        {
            std::lock_guard held(lock_);
            if (printed_ || printing_) return;
            printing_ = true;
            for (const Entry& entry : entries_)
                if (entry.note != nullptr)
                    live.emplace_back(entry.title, entry.read);
                else
                    ended.emplace_back(entry.title, entry.lastRead);
        }
        if (live.empty() && ended.empty()) {
            std::lock_guard held(lock_);
            printing_ = false;
            return;
        }
        std::ostringstream out;
        out << "==== what the case's programs said at its first failure ====\n";
        for (const auto& [title, text] : ended)
            out << "---- " << title << " (when it ended) ----\n" << (text.empty() ? "[nothing]\n" : text);
        for (const auto& [title, read] : live) {
            const std::string text = lastLines(read ? read() : std::string());
            out << "---- " << title << " ----\n" << (text.empty() ? "[nothing]\n" : text);
        }
        out << "==== end of what the case's programs said ====\n";
        std::fflush(stdout);
        std::fputs(out.str().c_str(), stdout);
        std::fflush(stdout);
        std::lock_guard held(lock_);
        printing_ = false;
        printed_ = true;
    }

    // A new case: ended notes of the last one go, and its report may be printed again.
    void caseEnded() {
        std::lock_guard held(lock_);
        entries_.remove_if([](const Entry& entry) { return entry.note == nullptr; });
        printed_ = false;
    }

  private:
    class Listener final : public ::testing::EmptyTestEventListener {
      public:
        explicit Listener(Registry& registry) : registry_(registry) {}
        void OnTestPartResult(const ::testing::TestPartResult& result) override {
            if (result.failed()) registry_.print();
        }
        void OnTestEnd(const ::testing::TestInfo&) override { registry_.caseEnded(); }

      private:
        Registry& registry_;
    };

    std::list<Entry>::iterator find(const FailureNote* note) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->note == note) return it;
        return entries_.end();
    }

    std::mutex lock_;
    std::list<Entry> entries_;
    bool printed_ = false;
    bool printing_ = false;
};

} // namespace failureReport

// `read` answers the whole text (the report keeps its last 200 lines); it must neither block nor
// assert.
class FailureNote {
  public:
    FailureNote(std::string title, std::function<std::string()> read) {
        failureReport::Registry::instance().add(this, std::move(title), std::move(read));
    }
    ~FailureNote() { failureReport::Registry::instance().remove(this); }
    FailureNote(const FailureNote&) = delete;
    FailureNote& operator=(const FailureNote&) = delete;

    // The text of the file at `path` as it is at the failure.
    static std::function<std::string()> file(std::filesystem::path path) {
        return [path = std::move(path)] { return failureFileText(path); };
    }
};

} // namespace vell::test
