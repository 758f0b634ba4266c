#pragma once

#include "Clipboard/PasteboardReader.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <memory>
#include <string_view>

namespace vell {

// Pasteboards on a wlroots compositor's wlr-data-control protocol, on a Wayland connection of
// their own and the first seat: "CLIPBOARD" is the seat's selection, "PRIMARY" its primary
// selection; no other name exists there (Unavailable). Neither needs a window or the keyboard
// focus. A selection holds one offer, so at most one item; its types are the offer's MIME types.
// The change count is the number of selection events the compositor sent since open (a new
// source, ours included, or the selection cleared); reading it makes a round trip first.
//
// The writer offers text as "text/plain;charset=utf-8", "text/plain", UTF8_STRING, TEXT and STRING
// (all UTF-8, as the other Wayland clients do) and serves each request through a non-blocking
// pipe write, from the attached main context once the reader's pipe is full.
//
// The reader has each type's data written into a pipe of its own and reads it while it watches
// the selection: a change meanwhile ends that read with Changed.
std::unique_ptr<PasteboardWriter> openDataControlWriter(std::string_view name);
std::unique_ptr<PasteboardReader> openDataControlReader(std::string_view name, int connectionLostStatus);

} // namespace vell
