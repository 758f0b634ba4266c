#pragma once

#include <functional>

namespace vell {

// Whether a panel shows StatusNotifierItems right now, as the watcher on the session bus
// (org.kde.StatusNotifierWatcher) tells it. Without a host the menu-bar item is drawn nowhere, so
// the user has no way back to a closed window but starting the application again.
namespace StatusNotifierHost {

// How long the watcher may take to answer before it counts as absent.
inline constexpr int answerTimeoutMilliseconds = 3000;

// Asks without blocking. `answer` runs once on the calling thread's main context: true when a
// host is registered; false without a session bus, without a watcher, when the watcher says no
// host is registered, or when it does not answer in time. Never starts a watcher.
void askRegistered(std::function<void(bool registered)> answer);

} // namespace StatusNotifierHost

} // namespace vell
