// Whole updates started from the window, against the simulated receiver on a
// pseudo-terminal that the port table puts at COM3.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "app/updater_app.h"
#include "app_test_support.h"
#include "tests/support/device_group.h"
#include "firmware/firmware_image.h"
#include "log/run_log.h"
#include "protocol/message_decoder.h"
#include "protocol/messages.h"
#include "protocol/receive_path.h"
#include "protocol/reply_slot.h"
#include "sim/sim_receiver.h"

using namespace app_test;

namespace {

constexpr int kUpdateTimeoutMs = 120000;

std::span<const uint8_t> Image() { return {kFirmwareImage, kFirmwareImageSize}; }

// Opening the port flushes what the receiver sent before; with its traffic
// twice a second a frame always lands inside the worker's listening second.
sim::SimOptions Receiver() {
  sim::SimOptions options;
  options.trafficScale = 2;
  return options;
}

// Clicks the button and serves the window until the worker has finished.
bool RunFromButton(CUpdaterDlg& dialog) {
  QTest::mouseClick(ProgramButton(dialog), Qt::LeftButton);
  if (ProgramButton(dialog)->isEnabled()) return false;  // disabled while it runs
  return WaitForWorkerEnd(kUpdateTimeoutMs);
}

QByteArray Tail(const QString& log) { return log.right(400).toLatin1(); }

QString ReadLatin1(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("(cannot read %1)").arg(path);
  return QString::fromLatin1(file.readAll());
}

}  // namespace

class UpdateTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { UseTestPorts(); }

  void wholeUpdateFromAClick() {
    sim::SimReceiver receiver(Receiver());
    QVERIFY(receiver.Start());
    g_ports[3] = receiver.DevicePath();
    CUpdaterDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    QVERIFY(RunFromButton(dialog));
    const QString log = LogText(dialog);
    QVERIFY2(log.endsWith(QStringLiteral("Varnok will be reset with new firmware\nUpdate successful\n")),
             Tail(log));
    QVERIFY(log.size() <= kLogTrimAbove + 200);
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());
    QVERIFY(dialog.isVisible());
    QVERIFY(receiver.HoldsImage(Image()));
    QCOMPARE(receiver.Stats().resets, 1);

    // The run's log file holds all of it; the view, trimmed, its end.
    QString kept = ReadLatin1(QString::fromStdString(RunLogPath()));
    QVERIFY2(kept.startsWith(QStringLiteral("\r\nLooking up Varnok..\r\nCOM3 Opened\r\n")),
             kept.left(200).toLatin1());
    kept.remove(QLatin1Char('\r'));
    QVERIFY2(kept.endsWith(log), Tail(kept));

    // The log view's menu: "Copy All" and "Save Log As..." take all it shows.
    std::unique_ptr<QMenu> menu(dialog.CreateLogMenu(QPoint(1, 1)));
    QStringList entries;
    for (const QAction* action : menu->actions()) entries << action->text();
    QVERIFY2(entries.endsWith(QStringLiteral("Save Log As...")) &&
                 entries.contains(QStringLiteral("Copy All")),
             entries.join(QLatin1Char('|')).toLatin1());
    dialog.CopyAllLog();
    QCOMPARE(QGuiApplication::clipboard()->text(), log);
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("varnok.log"));
    QCOMPARE(dialog.SaveLog(saved), QString());
    QString savedText = ReadLatin1(saved);
    QVERIFY(savedText.endsWith(QStringLiteral("\r\nUpdate successful\r\n")));
    savedText.remove(QLatin1Char('\r'));
    QCOMPARE(savedText, log);
    QVERIFY(!dialog.SaveLog(dir.filePath(QStringLiteral("no/such/dir/varnok.log"))).isEmpty());
  }

  // A device the user may not open: after "Varnok not found" the log names it
  // and the fix. Root's file rights are dropped for the worker, which takes
  // them from the window's thread, so the case means the same under root.
  void refusedDeviceIsNamedWithItsFix() {
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("ttyACM2"));
    const QByteArray lockedPath = locked.toLocal8Bit();
    close(open(lockedPath.constData(), O_CREAT | O_WRONLY, 0600));
    chmod(lockedPath.constData(), 0);
    chmod(dir.path().toLocal8Bit().constData(), 0755);
    g_ports[2] = lockedPath.toStdString();
    CUpdaterDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    const bool root = geteuid() == 0;
    if (root) {
      setfsgid(65534);
      setfsuid(65534);
    }
    const bool ran = RunFromButton(dialog);
    if (root) {
      setfsuid(0);
      setfsgid(0);
    }
    QVERIFY(ran);
    const QString log = LogText(dialog);
    QCOMPARE(log, QStringLiteral("\nLooking up Varnok..\nVarnok not found\nNo permission to open ") +
                      locked +
                      QStringLiteral("; fix: sudo usermod -aG ") +
                      QString::fromStdString(test::LockedDeviceGroup()) +
                      QStringLiteral(" \"$USER\", then log out and in again\n"));
  }

  // A run the receiver refuses leaves the button usable; the next press
  // scans again from COM0 and, the receiver now sound, updates it.
  void failedRunThenPressAgain() {
    sim::SimOptions options = Receiver();
    options.faults.confirmStatus = kStatusChecksumFailure;
    sim::SimReceiver receiver(options);
    QVERIFY(receiver.Start());
    g_ports[3] = receiver.DevicePath();
    CUpdaterDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    QVERIFY(RunFromButton(dialog));
    QString log = LogText(dialog);
    QVERIFY2(log.endsWith(QStringLiteral("Update verify checksum failure\nFirmware Update failed\n"
                                         "Update not successful\n")),
             Tail(log));
    QCOMPARE(receiver.Stats().resets, 0);
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());

    receiver.HangUp();
    receiver.SetFaults({});
    QVERIFY(receiver.Start());
    g_ports[3] = receiver.DevicePath();
    QVERIFY(RunFromButton(dialog));
    log = LogText(dialog);
    const qsizetype secondRun = log.lastIndexOf(QStringLiteral("Looking up Varnok..\nCOM3 Opened\n"));
    QVERIFY2(secondRun > log.lastIndexOf(QStringLiteral("Update not successful")), Tail(log));
    QVERIFY2(log.endsWith(QStringLiteral("Update successful\n")), Tail(log));
    QVERIFY(receiver.HoldsImage(Image()));
  }
};

int main(int argc, char** argv) {
  CUpdaterApp app;
  UpdateTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "app_update_test.moc"
