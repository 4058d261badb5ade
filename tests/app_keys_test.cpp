// The window's keys as a user types them: real key events from the X server
// (xdotool under Xvfb), not events handed to the widgets. Enter presses the
// focused push button and "Find and Program Varnok" elsewhere; the focus
// comes back after a run, so the keyboard goes on working.
#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <string>

#include "app/updater_app.h"
#include "app_test_support.h"

using namespace app_test;

namespace {

// Types the keys into whichever window has the X server's focus.
bool Type(const QString& keys) {
  const QStringList arguments =
      QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} +
      keys.split(QLatin1Char(' '));
  return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

}  // namespace

class KeysTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("DISPLAY"))
      QSKIP("needs an X server: ctest runs this under xvfb-run (apt-get install xvfb xauth)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
      QSKIP("needs xdotool to type real keys (apt-get install xdotool)");
  }

  void init() {
    UseTestPorts();
    dialog_ = std::make_unique<CUpdaterDlg>();
    dialog_->show();
    QVERIFY(QTest::qWaitForWindowActive(dialog_.get()));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ProgramButton(*dialog_)));
  }

  void cleanup() {
    QVERIFY(WaitForWorkerEnd(10000));
    dialog_.reset();
  }

  // Enter starts a run; Enter during it starts nothing and closes nothing;
  // after it the focus is on the button again, and Tab, Enter on "Close"
  // end the dialog.
  void enterRunTabEnterCloses() {
    SilentLine line;
    QVERIFY(!line.Path().empty());
    g_ports[5] = line.Path();
    CUpdaterDlg& dialog = *dialog_;
    QVERIFY(Type(QStringLiteral("Return")));
    QVERIFY(WaitUntil([&] { return LogText(dialog).contains(QStringLiteral("Checking COM5... ")); }, 10000));
    QVERIFY(!ProgramButton(dialog)->isEnabled());
    QCOMPARE(QApplication::focusWidget(), LogView(dialog));
    QVERIFY(Type(QStringLiteral("Return")));
    QVERIFY(WaitForWorkerEnd(10000));
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ProgramButton(dialog)));
    QCOMPARE(LogText(dialog).count(QStringLiteral("Looking up Varnok..")), 1);
    QVERIFY(dialog.isVisible());

    QVERIFY(Type(QStringLiteral("Tab")));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(CloseButton(dialog)));
    QVERIFY(Type(QStringLiteral("Return")));
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(LogText(dialog).count(QStringLiteral("Looking up Varnok..")), 1);
  }

  // With the focus in the log, Enter is the program button's.
  void enterInTheLogStartsARun() {
    CUpdaterDlg& dialog = *dialog_;
    QVERIFY(Type(QStringLiteral("Tab Tab Tab")));
    QTRY_COMPARE(QApplication::focusWidget(), LogView(dialog));
    QVERIFY(Type(QStringLiteral("Return")));
    QVERIFY(WaitUntil([&] { return LogText(dialog).contains(QStringLiteral("Varnok not found")); }, 10000));
    QVERIFY(WaitForWorkerEnd(10000));
    QTRY_COMPARE(QApplication::focusWidget(), LogView(dialog));
    QVERIFY(Type(QStringLiteral("Escape")));
    QTRY_VERIFY(!dialog.isVisible());
  }

 private:
  std::unique_ptr<CUpdaterDlg> dialog_;
};

int main(int argc, char** argv) {
  CUpdaterApp app;
  KeysTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "app_keys_test.moc"
