#pragma once
// Which kind of tray the desktop offers.

namespace telq::ui {

// True when a StatusNotifier tray (KDE, XFCE, GNOME's AppIndicator extension) is on the session
// bus. Such a tray sends a click as "activate" and has no double click.
bool statusNotifierTray();

} // namespace telq::ui
