// The program as a user runs it (CUpdaterApp::InitInstance), closed by a key
// or the Close button at one moment of a run; for app_close_test, which
// watches how it ends. argv[1] names the moment, argv[2] the way:
//   idle      nothing started
//   scanning  the worker listening on a silent port
//   updating  the worker writing blocks to the simulated receiver
//   waiting   the same, with the window's thread not serving events for a
//             while before it closes, so the log piles up unshown
// and "esc" or "close". Prints "closing: <state>" and "run file: <path>"
// just before the close and "returned" if the dialog's run returned to here.
#include <fcntl.h>
#include <unistd.h>

#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/updater_app.h"
#include "app_test_support.h"
#include "log/run_log.h"
#include "sim/sim_receiver.h"

using namespace app_test;

namespace {

std::string Arg(int argc, char** argv, int i) { return i < argc ? argv[i] : ""; }

int OpenSilentLine(std::string& path) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  path = ptsname(master);
  return master;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string moment = Arg(argc, argv, 1);
  const bool byEsc = Arg(argc, argv, 2) == "esc";
  CUpdaterApp app;
  UseTestPorts();

  std::unique_ptr<sim::SimReceiver> receiver;
  int silentLine = -1;
  QString closeWhen;
  if (moment == "scanning") {
    silentLine = OpenSilentLine(g_ports[2]);
    closeWhen = QStringLiteral("Checking COM2... ");
  } else if (moment == "updating" || moment == "waiting") {
    sim::SimOptions options;
    options.baud = 115200;     // a real line's pace, so the run lasts seconds
    options.trafficScale = 2;  // a frame inside the listening second, whatever the open flushed
    receiver = std::make_unique<sim::SimReceiver>(options);
    if (!receiver->Start()) return 2;
    g_ports[3] = receiver->DevicePath();
    closeWhen = QStringLiteral("send block 3/");
  } else if (moment != "idle") {
    return 2;
  }

  QTimer watch;
  bool clicked = false;
  auto closeDialog = [&] {
    CUpdaterDlg& dialog = *app.m_pMainWnd;
    std::printf("closing: %s\n", WorkerThreadAlive() ? "worker running" : "no worker");
    std::printf("run file: %s\n", RunLogPath().c_str());
    std::fflush(stdout);
    if (byEsc)
      QTest::keyClick(&dialog, Qt::Key_Escape);
    else
      QTest::mouseClick(CloseButton(dialog), Qt::LeftButton);
  };
  QObject::connect(&watch, &QTimer::timeout, [&] {
    CUpdaterDlg* dialog = app.m_pMainWnd;
    if (dialog == nullptr) return;
    if (closeWhen.isEmpty()) {
      watch.stop();
      closeDialog();
      return;
    }
    if (!clicked) {
      QTest::mouseClick(ProgramButton(*dialog), Qt::LeftButton);
      clicked = true;
      return;
    }
    if (!LogText(*dialog).contains(closeWhen)) return;
    watch.stop();
    if (moment == "waiting") {
      // The worker's log calls do not wait for this thread: the update goes
      // on during the pause, its text queued for the view.
      const uint64_t before = receiver->Stats().commands;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::printf("commands during the pause: %llu\n",
                  static_cast<unsigned long long>(receiver->Stats().commands - before));
    }
    closeDialog();
  });
  watch.start(5);

  app.InitInstance();
  std::printf("returned\n");
  std::fflush(stdout);
  if (silentLine >= 0) ::close(silentLine);
  return 0;
}
