#pragma once

#include "Clipboard/PasteboardWriter.hpp"

#include <memory>
#include <string_view>

namespace vell {

// A pasteboard we write, on an X11 selection (Xlib and XFixes, on the inherited DISPLAY, on a
// connection of its own). Taking the selection needs a server timestamp (ICCCM owners never use
// CurrentTime), got from a zero-length property append. Requests are served for TARGETS,
// TIMESTAMP, MULTIPLE and each content target; data above the server's request size goes by
// INCR, one chunk per deletion of the requestor's property. Text is served as UTF8_STRING,
// "text/plain;charset=utf-8", TEXT (answered as UTF8_STRING) and STRING (Latin-1, characters
// beyond it as '?'). The change count is the number of XFixes owner notifications (new owner,
// owner window destroyed, owner client gone) for the selection on this connection; a read syncs
// with the server and drains them first. X errors on this connection (a requestor window that
// vanished mid-transfer) are ignored; errors on other connections go to the handler that was
// installed before. The reader of a text is told by its requestor window's client (the bits of
// the window's id above the server's resource-id mask, its client's base) or, for a local client,
// its process (X-Resource).
class X11SelectionOwner final : public PasteboardWriter {
  public:
    explicit X11SelectionOwner(std::string_view name);
    ~X11SelectionOwner() override;
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    void attach(GMainContext* context) override;
    bool writeText(std::string_view text) override;
    bool writeItems(const std::vector<Item>& items) override;
    void clear() override;
    std::uint64_t changeCount() override;
    void setOnTextServed(std::function<void()> onTextServed, Reader reader) override;
    void setOnAsked(std::function<void()> onAsked, Reader reader) override;
    bool tellsReadersApart() const override;

    // Answers every request that has arrived; what the attached source calls.
    void dispatch();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
