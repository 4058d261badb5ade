// Progress outside the window on Linux desktops, over the session bus: the
// launcher entry's com.canonical.Unity.LauncherEntry signal and the
// org.freedesktop.Notifications service. Without a session bus, or with no
// one listening, the messages go nowhere and nothing else happens.
#include "app/desktop_progress.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <QWidget>

#include "update/update_worker.h"
#include "varnok_settings.h"

namespace {

constexpr char kLauncherPath[] = "/example/morvane/VarnokUpdater";
constexpr int kNotificationTimeout = -1;  // the desktop's own

void UpdateLauncherEntry(const QVariantMap& properties) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(
      QLatin1String(kLauncherPath), QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  update << QStringLiteral("application://%1.desktop").arg(QLatin1String(kDesktopAppId)) << properties;
  bus.send(update);
}

// Sent and not waited for: a missing service answers with an error nobody reads.
void Notify(const QString& summary) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QLatin1String(kDesktopAppId)}};
  notify << QApplication::applicationName() << 0u << QLatin1String(kDesktopAppId) << summary << QString()
         << QStringList() << hints << kNotificationTimeout;
  notify.setAutoStartService(false);
  bus.send(notify);
}

}  // namespace

void DesktopProgressBegin() {
  UpdateLauncherEntry({{QStringLiteral("progress"), 0.0}, {QStringLiteral("progress-visible"), true}});
}

void DesktopProgress(std::size_t done, std::size_t total) {
  if (total == 0) return;
  UpdateLauncherEntry({{QStringLiteral("progress"), static_cast<double>(done) / static_cast<double>(total)},
                       {QStringLiteral("progress-visible"), true}});
}

void DesktopProgressEnd(QWidget* window, WorkerOutcome outcome) {
  const bool active = window->isActiveWindow();
  UpdateLauncherEntry({{QStringLiteral("progress-visible"), false}, {QStringLiteral("urgent"), !active}});
  QApplication::alert(window);
  if (active) return;
  // A scan that found nothing is told by the window alone.
  if (outcome == WorkerOutcome::kUpdated || outcome == WorkerOutcome::kFailed)
    Notify(QString::fromStdString(FinalLine(outcome)));
}
