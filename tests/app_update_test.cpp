// Whole updates started from the window, against the simulated receiver on a
// pseudo-terminal that the port table puts at COM3.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "app/updater_app.h"
#include "app_test_support.h"
#include "tests/support/device_group.h"
#include "tests/support/text.h"
#include "firmware/firmware_image.h"
#include "link/port_inspect.h"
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

// The program's standard output and error go to a file while it lives; what
// they took is read back.
class CapturedStreams {
 public:
  CapturedStreams() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) saved_[fd - 1] = dup(fd);
    char name[] = "/tmp/varnok-streams-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    for (int fd : {1, 2}) dup2(file_, fd);
  }
  ~CapturedStreams() { Restore(); }
  QByteArray Restore() {
    if (file_ < 0) return {};
    std::fflush(nullptr);
    for (int fd : {1, 2}) dup2(saved_[fd - 1], fd), close(saved_[fd - 1]);
    QByteArray taken(static_cast<int>(lseek(file_, 0, SEEK_END)), '\0');
    (void)pread(file_, taken.data(), static_cast<std::size_t>(taken.size()), 0);
    close(file_);
    file_ = -1;
    return taken;
  }

 private:
  int saved_[2] = {-1, -1};
  int file_ = -1;
};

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
    const QByteArray file = ReadLatin1(QString::fromStdString(RunLogPath())).toLatin1();
    QString kept = QString::fromLatin1(test::RunLogTranscript(file.toStdString()));
    QVERIFY2(file.contains("\r\n# Front end: varnok-updater, the updater window\r\n# Device:    none yet"),
             file.left(700).constData());
    QVERIFY2(file.contains("Varnok Update working on COM3\r\n# Device:    COM3 "), file.left(900).constData());
    QVERIFY2(kept.startsWith(QStringLiteral("\r\nLooking up Varnok..\r\nCOM3 Opened\r\n")),
             kept.left(200).toLatin1());
    kept.remove(QLatin1Char('\r'));
    QVERIFY2(kept.endsWith(log), Tail(kept));
    // Once the file is closed the view names it, for the user to send to support.
    const QString named = QStringLiteral("Update successful\nThis run's log is kept in ") +
                          QString::fromStdString(RunLogPath()) + QLatin1Char('\n');
    QTRY_VERIFY2(LogView(dialog)->toPlainText().endsWith(named), Tail(LogView(dialog)->toPlainText()));
    const QString shown = LogView(dialog)->toPlainText();

    // The log view's menu: "Copy All" and "Save Log As..." take all it shows,
    // and "Open Log Folder" stands beside them.
    std::unique_ptr<QMenu> menu(dialog.CreateLogMenu(QPoint(1, 1)));
    QStringList entries;
    for (const QAction* action : menu->actions()) entries << action->text();
    QVERIFY2(entries.mid(entries.size() - 2) ==
                     QStringList({QStringLiteral("Save Log As..."), QStringLiteral("Open Log Folder")}) &&
                 entries.contains(QStringLiteral("Copy All")),
             entries.join(QLatin1Char('|')).toLatin1());
    QVERIFY(menu->actions().last()->isEnabled());
    dialog.CopyAllLog();
    QCOMPARE(QGuiApplication::clipboard()->text(), shown);
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("varnok.log"));
    QCOMPARE(dialog.SaveLog(saved), QString());
    QString savedText = ReadLatin1(saved);
    QVERIFY(savedText.endsWith(QStringLiteral("\r\nUpdate successful\r\n") +
                               QString(named).remove(0, 18).replace(QLatin1Char('\n'), QLatin1String("\r\n"))));
    savedText.remove(QLatin1Char('\r'));
    QCOMPARE(savedText, shown);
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
    const QString said = QStringLiteral("\nLooking up Varnok..\nVarnok not found\nNo permission to open ") +
                         locked + QStringLiteral("; fix: ");
    QVERIFY2(log.startsWith(said) && log.endsWith(QStringLiteral("\n")) && log.count(QLatin1Char('\n')) == 4,
             qPrintable(log));
    QVERIFY2(log.contains(QString::fromStdString(test::LockedDeviceFixMark())), qPrintable(log));
  }

  // A device another program holds: after "Varnok not found" the log names
  // it, its holder and, for ModemManager, the fix. The holder is looked up
  // in a /proc of the test's own; nothing goes to the program's streams.
  void busyDeviceIsNamedWithItsHolder_data() {
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("said");
    QTest::newRow("ModemManager")
        << "ModemManager"
        << "held by ModemManager (pid 812); fix: sudo systemctl stop ModemManager while updating";
    QTest::newRow("a terminal program") << "minicom"
                                        << "held by minicom (pid 812)";
    QTest::newRow("not seen") << ""
                              << "held by another program";
  }
  void busyDeviceIsNamedWithItsHolder() {
    QFETCH(QString, holder);
    QFETCH(QString, said);
    namespace fs = std::filesystem;
    QTemporaryDir dir;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string device = ptsname(master);
    const int held = open(device.c_str(), O_RDWR | O_NOCTTY);
    QVERIFY(held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0);
    const fs::path proc = dir.path().toStdString() + "/proc";
    fs::create_directories(proc / "812/fd");
    if (!holder.isEmpty()) {
      std::ofstream(proc / "812/comm") << holder.toStdString() << "\n";
      fs::create_symlink(fs::canonical(device), proc / "812/fd/7");
    }
    const std::string byId = dir.path().toStdString() + "/by-id";
    SetInspectRoots(byId.c_str(), proc.c_str());
    g_ports[4] = device;
    CUpdaterDlg dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    CapturedStreams streams;
    const bool ran = RunFromButton(dialog);
    const QByteArray printed = streams.Restore();
    SetInspectRoots(nullptr, nullptr);
    close(held);
    close(master);
    QVERIFY(ran);
    QCOMPARE(LogText(dialog), QStringLiteral("\nLooking up Varnok..\nVarnok not found\n") +
                                  QString::fromStdString(device) + QStringLiteral(" is busy, ") + said +
                                  QStringLiteral("\n"));
    QVERIFY2(printed.isEmpty(), printed);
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
