#pragma once

// Whether a system tray of the older kind (XEmbed: trayer, stalonetray, tint2, lxpanel) runs on
// the application's X screen: one owns the selection _NET_SYSTEM_TRAY_S<screen>, and GTK's status
// icon shows there. Main thread only.
namespace vell::XEmbedTray {

// False when the application's display is not an X server.
bool present();

} // namespace vell::XEmbedTray
