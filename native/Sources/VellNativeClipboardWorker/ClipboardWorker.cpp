#include "ClipboardWorker.hpp"

#include "Base/Clock.hpp"
#include "Base/ParentWatchdog.hpp"
#include "Base/Signals.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "Clipboard/PasteboardReader.hpp"

#include <exception>
#include <memory>
#include <string>

namespace vell {

std::optional<std::string_view> ClipboardWorker::selectionName(int argc, char** argv) {
    if (argc != 2 || argv[1] == nullptr) return std::nullopt;
    return std::string_view(argv[1]);
}

int ClipboardWorker::main(int argc, char** argv) {
    const auto name = selectionName(argc, argv);
    if (!name) return usage;
    ignoreSigpipe();
    ParentWatchdog::start();
    return snapshot(*name, 1);
}

int ClipboardWorker::snapshot(std::string_view name, int output) {
    std::unique_ptr<PasteboardReader> pasteboard;
    try {
        pasteboard = PasteboardReader::open(name, noDisplay);
    } catch (const PasteboardReader::Unavailable&) {
        return noDisplay;
    }
    const std::uint64_t changeCountAtStart = pasteboard->changeCount();

    ClipboardSnapshot snapshot;
    try {
        const std::size_t itemCount = pasteboard->itemCount();
        if (itemCount > ClipboardSnapshot::maximumItems) return overBudget;
        std::size_t total = 0;
        for (std::size_t index = 0; index < itemCount; ++index) {
            const auto types = pasteboard->types(index);
            if (!types || types->size() > ClipboardSnapshot::maximumTypesPerItem) return overBudget;
            ClipboardSnapshot::Item item;
            for (const std::string& type : *types) {
                if (type.size() > ClipboardSnapshot::maximumTypeIdentifierBytes) return overBudget;
                auto data = pasteboard->data(index, type, ClipboardSnapshot::maximumBytes - total);
                if (data.kind == PasteboardReader::Data::Kind::none) return overBudget;
                // A number or a list of names describes the selection; it is nothing to restore.
                if (data.kind == PasteboardReader::Data::Kind::notContent) continue;
                total += data.bytes.size();
                // A repeated type keeps its later data.
                item.values[type] = std::move(data.bytes);
            }
            snapshot.items.push_back(std::move(item));
        }
    } catch (const PasteboardReader::TooLarge&) {
        return overBudget;
    } catch (const PasteboardReader::Changed&) {
        // Seen while waiting for the owner, which may be gone and never answer; the count at the
        // end would differ anyway.
        return changed;
    }

    // Two contents mixed in one snapshot would restore something the user never had.
    if (pasteboard->changeCount() != changeCountAtStart) return changed;

    // Written in pieces as it is encoded: the whole line would be 2.8 MB of fresh memory.
    std::size_t size = 0;
    try {
        size = snapshot.encodedSize();
    } catch (const std::exception&) {
        return notWritten;
    }
    if (size > ClipboardSnapshot::maximumWireBytes) return overBudget;
    try {
        WorkerPipeIO::configure(output);
        const double deadline = uptimeNow() + 1.0;
        snapshot.encode([&](std::string_view piece) { WorkerPipeIO::write(piece, output, deadline); });
        WorkerPipeIO::write("\n", output, deadline);
    } catch (const std::exception&) {
        return notWritten;
    }
    return written;
}

} // namespace vell
