/*
 * Looks on the session bus for the registered name of a StatusNotifier watcher; with no bus the
 * answer is false.
 */
#include "ui/TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace telq::ui {

bool statusNotifierTray() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

} // namespace telq::ui
