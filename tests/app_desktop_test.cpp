// The run as the desktop sees it, on a private session bus (ctest starts this
// under dbus-run-session): the launcher entry's progress signals and, when the
// window is not active at the end, the notification, both read back by
// dbus-monitor as a desktop would receive them. The notification service is
// played by this test.
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <memory>

#include "app/updater_app.h"
#include "app_test_support.h"
#include "firmware/firmware_image.h"
#include "protocol/messages.h"
#include "sim/sim_receiver.h"

using namespace app_test;

// The desktop's notification service, as far as the window uses it.
class NotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList summaries;

 public slots:
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&, const QStringList&,
              const QVariantMap&, int) {
    summaries << summary;
    return static_cast<uint>(summaries.size());
  }
};

namespace {

// What dbus-monitor printed, one message a piece.
QList<QByteArray> Messages(const QByteArray& printed) {
  QList<QByteArray> messages;
  for (const QByteArray& line : printed.split('\n')) {
    if (line.startsWith("signal ") || line.startsWith("method call ") || messages.isEmpty())
      messages.append(line + '\n');
    else
      messages.last() += line + '\n';
  }
  return messages;
}

}  // namespace

class DesktopTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (!QDBusConnection::sessionBus().isConnected())
      QSKIP("needs a session bus: ctest runs this under dbus-run-session (apt-get install dbus-daemon)");
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-monitor")).isEmpty())
      QSKIP("needs dbus-monitor (apt-get install dbus-bin)");
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service_,
                               QDBusConnection::ExportAllSlots));
  }

  void init() { UseTestPorts(); }

  // The entry shows the write pass's progress and loses it at the end; only a
  // window that is not active has the desktop say how the run ended.
  void progressAndTheEnd_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("notified");
    QTest::newRow("active, updated") << true << false << QString();
    QTest::newRow("in the background, updated") << false << false << QStringLiteral("Update successful");
    QTest::newRow("in the background, refused") << false << true << QStringLiteral("Update not successful");
  }
  void progressAndTheEnd() {
    QFETCH(bool, active);
    QFETCH(bool, fails);
    QFETCH(QString, notified);
    sim::SimOptions options;
    options.trafficScale = 2;
    if (fails) options.faults.confirmStatus = kStatusChecksumFailure;
    sim::SimReceiver receiver(options);
    QVERIFY(receiver.Start());
    g_ports[3] = receiver.DevicePath();

    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"), QStringLiteral("interface='com.canonical.Unity.LauncherEntry'"),
                   QStringLiteral("interface='org.freedesktop.Notifications'")});
    QVERIFY(monitor.waitForStarted());
    QByteArray printed;
    // It says it has joined the bus before it sees anything else.
    QVERIFY(
        WaitUntil([&] { return (printed += monitor.readAllStandardOutput()).contains("NameAcquired"); }, 10000));

    CUpdaterDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QWidget elsewhere;  // the window the user went on to
    QTest::mouseClick(ProgramButton(dialog), Qt::LeftButton);
    if (!active) {
      elsewhere.show();
      elsewhere.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    }
    QVERIFY(WaitForWorkerEnd(120000));
    // Until the entry's last update has reached the monitor, and a
    // notification, which would follow it, has had time to.
    QVERIFY(
        WaitUntil([&] { return (printed += monitor.readAllStandardOutput()).contains("boolean false"); }, 10000));
    QTest::qWait(300);
    printed += monitor.readAllStandardOutput();
    monitor.kill();
    monitor.waitForFinished();

    QList<QByteArray> updates, notifications;
    for (const QByteArray& message : Messages(printed)) {
      if (message.contains("member=Update") &&
          message.contains("application://example.morvane.VarnokUpdater.desktop"))
        updates << message;
      if (message.contains("member=Notify")) notifications << message;
    }
    const int blocks = static_cast<int>((kFirmwareImageSize + 1023) / 1024);
    // Shown as the run begins, at 0 as the write pass starts, after each block, gone at the end.
    QCOMPARE(updates.size(), blocks + 3);
    QVERIFY2(updates.first().contains("double 0") && updates.first().contains("boolean true"), updates.first());
    QVERIFY2(updates[updates.size() - 2].contains("double 1\n"), updates[updates.size() - 2]);
    QVERIFY2(updates.last().contains("\"progress-visible\"") && updates.last().contains("boolean false"),
             updates.last());
    if (notified.isEmpty()) {
      QVERIFY2(notifications.isEmpty(), notifications.value(0));
      QVERIFY(service_.summaries.isEmpty());
    } else {
      QTRY_COMPARE(service_.summaries, QStringList{notified});
      service_.summaries.clear();
      QCOMPARE(notifications.size(), 1);
      QVERIFY2(notifications.first().contains("string \"" + notified.toLatin1() + "\""), notifications.first());
      QVERIFY2(notifications.first().contains("string \"Varnok Firmware Updater\""), notifications.first());
    }
  }

 private:
  NotificationService service_;
};

int main(int argc, char** argv) {
  CUpdaterApp app;
  DesktopTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "app_desktop_test.moc"
