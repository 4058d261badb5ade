// The updater window as varnok-updater runs it (CUpdaterApp, the dialog, its
// log view, the worker), with one difference: the port table has the device
// given on the command line as COM0, so the scan finds the benchmark's
// receiver there. Presses "Find and Program Varnok" once the dialog runs,
// waits until the worker has ended and the log view shows all it logged,
// prints the run's last line (before the note naming its file) and closes
// the window.
//   window_host DEVICE
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/updater_app.h"
#include "app/updater_dlg.h"
#include "link/port_names.h"
#include "protocol/port_open.h"

namespace {

std::string g_device;

bool OnlyTheDevice(int number, char* name, std::size_t size) {
  return number == 0 && std::snprintf(name, size, "%s", g_device.c_str()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_host DEVICE\n");
    return 64;
  }
  g_device = argv[1];
  CUpdaterApp app;
  SetPortNameTable(OnlyTheDevice);

  std::string lastLine;
  bool pressed = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    CUpdaterDlg* dialog = app.m_pMainWnd;
    if (dialog == nullptr) return;
    if (!pressed) {
      pressed = true;
      dialog->OnOK();
      return;
    }
    if (WorkerThreadAlive() || LogViewPending()) return;
    watch.stop();
    const QString log = dialog->findChild<QTextEdit*>(QStringLiteral("IDC_LOG"))->toPlainText();
    QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The view's note of where the run's file is kept follows the run's own last line.
    if (!lines.isEmpty() && lines.last().startsWith(QStringLiteral("This run's log is kept in ")))
      lines.removeLast();
    lastLine = lines.isEmpty() ? std::string() : lines.last().toStdString();
    dialog->OnCancel();  // no worker left: the dialog's run returns
  });
  watch.start(50);
  app.InitInstance();
  std::printf("%s\n", lastLine.c_str());
  return lastLine == "Update successful" ? 0 : 1;
}
