// Whole updates started from the window, against the simulated receiver on a
// pseudo-terminal that the port table puts at COM3.
#include <QTest>
#include <span>

#include "app/updater_app.h"
#include "app_test_support.h"
#include "firmware/firmware_image.h"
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
