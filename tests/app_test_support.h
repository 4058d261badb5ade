// Helpers the window's tests share: a port table the test fills in, a line
// that never sends, and access to the dialog's controls by their template
// names.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <QTextEdit>
#include <array>
#include <cstdio>
#include <string>

#include "app/updater_dlg.h"
#include "link/port_names.h"
#include "protocol/port_open.h"

namespace app_test {

// A pseudo-terminal that never sends anything: a scan that opens it listens
// its whole second, so a run lasts long enough to watch and type into.
class SilentLine {
 public:
  SilentLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~SilentLine() {
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

// Device path per COM number; an empty entry is a port that does not exist.
inline std::array<std::string, kPortCount> g_ports;

inline bool TestPorts(int number, char* name, std::size_t size) {
  if (number < 0 || number >= kPortCount || g_ports[number].empty()) return false;
  return std::snprintf(name, size, "%s", g_ports[number].c_str()) > 0;
}

// No ports at all, the open-failure lines kept off the test's output.
inline void UseTestPorts() {
  g_ports = {};
  SetPortNameTable(TestPorts);
}

inline QPushButton* ProgramButton(CUpdaterDlg& dialog) {
  return dialog.findChild<QPushButton*>(QStringLiteral("IDOK"));
}
inline QPushButton* CloseButton(CUpdaterDlg& dialog) {
  return dialog.findChild<QPushButton*>(QStringLiteral("IDCANCEL"));
}
inline QTextEdit* LogView(CUpdaterDlg& dialog) { return dialog.findChild<QTextEdit*>(QStringLiteral("IDC_LOG")); }
// The log view's text without the line that names the run's file once it is
// closed (app_update_test checks that line), which may or may not have come
// when a test looks.
inline QString LogText(CUpdaterDlg& dialog) {
  QString text = LogView(dialog)->toPlainText();
  const qsizetype at = text.lastIndexOf(QStringLiteral("This run's log is kept in "));
  if (at >= 0 && (at == 0 || text[at - 1] == QLatin1Char('\n')) &&
      text.indexOf(QLatin1Char('\n'), at) == text.size() - 1)
    text.truncate(at);
  return text;
}

// Serves the window's events until the condition holds, false on time-out.
// Unlike QTRY_VERIFY, which sleeps between looks, each posted event is
// handled at once.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer tick;  // wakes the wait below when no other event comes
  tick.start(20);
  while (!condition()) {
    if (elapsed.hasExpired(timeoutMs)) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Until the worker has ended and the view shows everything it logged.
inline bool WaitForWorkerEnd(int timeoutMs) {
  return WaitUntil([] { return !WorkerThreadAlive() && !LogViewPending(); }, timeoutMs);
}

}  // namespace app_test
