// Appends, trims and deletes history entries in a loop until it is killed. Before each step it
// writes its intent ("A <id> <limit>", "T <limit>", "D <id>") and after it an acknowledgement
// ("K"), each line written whole to stdout before going on, so that the parent knows exactly what
// was promised when the kill came. Arguments: data folder, random seed, first createdAt.
#include "DataStoreTestSupport.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

using namespace vell;
using namespace vell::testing_support;

namespace {

void say(const std::string& line) {
    const std::string whole = line + "\n";
    std::size_t written = 0;
    while (written < whole.size()) {
        const ssize_t n = ::write(1, whole.data() + written, whole.size() - written);
        if (n <= 0) std::_Exit(3);
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto store = VellDataStore::create(std::filesystem::path(argv[1]));
    std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
    double createdAt = std::strtod(argv[3], nullptr);

    std::vector<Uuid> ids;
    for (const auto& record : runTask(store->history()))
        ids.push_back(record.id());
    say("S");
    for (;;) {
        const auto pick = random() % 10;
        if (pick < 6 || ids.empty()) {
            const auto record = makeRecord("entry " + std::to_string(createdAt), createdAt);
            createdAt += 1;
            const bool limited = random() % 2 == 0;
            const std::int64_t limit = static_cast<std::int64_t>(random() % 26) + 5;
            say("A " + record.id().string() + " " + (limited ? std::to_string(limit) : "-"));
            runTask(
                store->appendTranscript(record, limited ? std::optional<std::int64_t>(limit) : std::nullopt));
        } else if (pick < 8) {
            const std::int64_t limit = static_cast<std::int64_t>(random() % 28) + 3;
            say("T " + std::to_string(limit));
            runTask(store->trimHistory(limit));
        } else {
            const Uuid id = ids[random() % ids.size()];
            say("D " + id.string());
            runTask(store->deleteTranscript(id));
        }
        say("K");
        ids.clear();
        for (const auto& record : runTask(store->history()))
            ids.push_back(record.id());
    }
}
