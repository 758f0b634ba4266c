#pragma once

#include "Base/VellError.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

typedef struct _GMainContext GMainContext;

namespace vell {

// One named pasteboard that this process writes: it owns the pasteboard while it holds our text
// or items and answers every other program's requests for it from the main loop it is attached
// to. One thread: every call, and every callback, on the thread that iterates that main loop.
class PasteboardWriter {
  public:
    // The pasteboard service cannot be reached at all (no display).
    class Unavailable : public VellError {
      public:
        using VellError::VellError;
    };

    // Types by name and their data; a pasteboard item.
    using Item = std::map<std::string, std::vector<std::uint8_t>>;

    // Opens the pasteboard called `name` (the general clipboard is "CLIPBOARD"). Throws
    // Unavailable without a display. Where the desktop session chose wlr-data-control, the
    // pasteboard is the Wayland seat's (DataControlPasteboard.hpp).
    static std::unique_ptr<PasteboardWriter> open(std::string_view name);
    // Stands where open threw, so that the rest of the program runs without a clipboard: every
    // write fails, the change count stays 0 and nothing is ever served.
    static std::unique_ptr<PasteboardWriter> unavailable();

    virtual ~PasteboardWriter() = default;

    // Requests are answered while this context is iterated (nullptr: the default context).
    // Without it they are answered only inside the calls below.
    virtual void attach(GMainContext* context) = 0;

    // Puts `text` (UTF-8) on the pasteboard as plain text, replacing what it held. False when the
    // pasteboard could not be taken; what it held before may then be gone.
    virtual bool writeText(std::string_view text) = 0;
    // Puts the items on the pasteboard; a pasteboard that holds one item serves the first. No
    // items leaves the pasteboard empty. False when the pasteboard could not be taken.
    virtual bool writeItems(const std::vector<Item>& items) = 0;
    // Leaves the pasteboard empty (when it held ours).
    virtual void clear() = 0;

    // Changes of the pasteboard's owner seen since open, ours included; only grows. Takes in
    // every change the pasteboard service made before this call.
    virtual std::uint64_t changeCount() = 0;
    // The change count as of the last write's own change, however late it is asked: a copy by
    // another program that came after the write is not in it, even where it was seen before this
    // call.
    virtual std::uint64_t changeCountAtWrite() { return changeCount(); }

    // The program a paste goes to: the client that made `window` (its top-level window; 0 when
    // unknown) or any client of `process`.
    struct Reader {
        std::uint64_t window = 0;
        std::optional<pid_t> process;
    };

    // Called each time `reader` was sent our pasteboard as text. Other programs' reads (a
    // clipboard manager's copy) are answered but not reported, and so is a read whose requestor
    // cannot be told. Where the pasteboard cannot tell readers apart (tellsReadersApart() false),
    // setting it marks the moment the paste keys go, and only reads of text written with
    // writeText that start after it and may be a paste are reported: not those of a process
    // started after the write, nor of one that read our texts before the keys.
    virtual void setOnTextServed(std::function<void()> onTextServed, Reader reader) = 0;
    // Called each time `reader` asked anything of what the pasteboard holds now (its types, as
    // toolkits ask when the owner changes, or its data), once the answer is on its way: ahead of
    // any input sent to the reader afterwards. Where readers are not told apart, every read.
    virtual void setOnAsked(std::function<void()> onAsked, Reader reader) = 0;
    // Whether a reader of the text now held, from before the paste keys, may still be at work on
    // it: a helper that a program started to read it (a clipboard keeper's store, which may serve
    // the text again once done) still holds what it read through. A reader still being looked for
    // is not waited for. Always false where readers are told apart.
    virtual bool readersAtWork() { return false; }
    // Whether a read reported through setOnTextServed is still under way: its reader has not yet
    // taken all of the text (a toolkit that sees the pasteboard change meanwhile drops the read
    // and pastes what came instead). Always false where the pasteboard service hands the reader
    // the text whole.
    virtual bool pasteStillRead() { return false; }
    // Whether the callbacks above hear only the reader named; false where the pasteboard service
    // does not say who reads (Wayland data-control).
    virtual bool tellsReadersApart() const = 0;
};

} // namespace vell
