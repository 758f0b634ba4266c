#pragma once

#include "Clipboard/PasteboardReader.hpp"

#include <memory>
#include <string_view>

namespace vell {

// A pasteboard on an X11 selection (Xlib and XFixes, on the inherited DISPLAY). A selection has
// one owner, so at most one item; its types are the owner's TARGETS less the protocol targets
// (TARGETS, INCR, TIMESTAMP, MULTIPLE, SAVE_TARGETS, DELETE, INSERT_SELECTION, INSERT_PROPERTY)
// and the informational ones (LENGTH, USER, HOST_NAME, CLIENT_WINDOW and the like), which are
// never converted: they are not the selection's content, and an owner may refuse them. Type names are the atom names, decoded as the
// Latin-1 the protocol defines them in. A reply of 16- or 32-bit units is a number or a list of
// atoms, not content. Large data arrives by INCR and is counted chunk by chunk against the limit.
// The change count is the number of XFixes owner notifications (new owner, owner window
// destroyed, owner client gone) for the selection, asked for before the owner is read; one that
// comes while the owner is being asked ends that read with Changed.
// Conversions carry a server timestamp taken when the first is made, never CurrentTime.
class X11SelectionReader final : public PasteboardReader {
  public:
    X11SelectionReader(std::string_view name, int connectionLostStatus);
    ~X11SelectionReader() override;
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    std::uint64_t changeCount() override;
    std::size_t itemCount() override;
    std::optional<std::vector<std::string>> types(std::size_t item) override;
    Data data(std::size_t item, const std::string& type, std::size_t maximumBytes) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vell
