#pragma once

#include "Base/VellError.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One named pasteboard, read once: its items, each item's types and the data of a type, and a
// count of the changes seen since it was opened. Reading never changes the pasteboard: no
// request that has a side effect on its owner is ever made. Calls block until the owner answers
// (there is no timeout here: the caller's process is bounded by its parent). One thread.
class PasteboardReader {
  public:
    // The pasteboard service cannot be reached at all (no display).
    class Unavailable : public VellError {
      public:
        using VellError::VellError;
    };
    // More bytes than the caller allowed would have arrived; what came so far was dropped.
    class TooLarge : public VellError {
      public:
        TooLarge() : VellError("The pasteboard holds more data than allowed.") {}
    };

    // The pasteboard changed while a call waited for it; that read cannot finish.
    class Changed : public VellError {
      public:
        Changed() : VellError("The pasteboard changed while it was read.") {}
    };

    struct Data {
        enum class Kind {
            content,    // `bytes` is the type's data
            none,       // the owner produced no data for the type
            notContent, // the owner answered with a number or a list of names, not data
        };
        Kind kind = Kind::none;
        std::vector<std::uint8_t> bytes;
    };

    // Opens the pasteboard called `name` (any name works; the general clipboard is "CLIPBOARD").
    // Throws Unavailable when the pasteboard service cannot be reached. A connection that breaks
    // later cannot be carried on: the process then ends with _exit(connectionLostStatus). Where the
    // desktop session chose wlr-data-control, the pasteboard is the Wayland seat's, which has only
    // "CLIPBOARD" and "PRIMARY" (DataControlPasteboard.hpp).
    static std::unique_ptr<PasteboardReader> open(std::string_view name, int connectionLostStatus);

    virtual ~PasteboardReader() = default;

    // Changes of the pasteboard's content seen since open; the count only grows. Takes in every
    // change made before this call. Never throws Changed.
    virtual std::uint64_t changeCount() = 0;

    // 0 for an empty pasteboard.
    virtual std::size_t itemCount() = 0;

    // The item's types in the owner's order, without the names that only describe the pasteboard
    // or ask its owner to act (those are not data). nullopt when the item does not tell its types.
    // Type names are UTF-8. Throws TooLarge for an absurdly long list, Changed when the pasteboard
    // changes while its owner is asked.
    virtual std::optional<std::vector<std::string>> types(std::size_t item) = 0;

    // The data of one of the item's types. Throws TooLarge, without holding the data, once more
    // than `maximumBytes` would arrive; Changed when the pasteboard changes while its owner is
    // asked.
    virtual Data data(std::size_t item, const std::string& type, std::size_t maximumBytes) = 0;
};

} // namespace vell
