// varnok-updater --simulate as a new user tries it: the program started in an
// X server of the test's own, its button pressed with a real Enter, and the
// run's file read until the update has ended.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/text.h"

namespace {

constexpr char kCaption[] = "Varnok Firmware Updater - Morvane Electronics Corp.";
// A paced update takes about half a minute; this is reached only by a hang.
constexpr int kUpdateMs = 180000;

bool Xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0; }

// The transcript in the one run file in the state directory (the file's own
// lines, which start "# ", left out), or an empty text.
QByteArray RunFile(const QString& state) {
  const QDir logs(state + QStringLiteral("/varnok"));
  const QStringList files = logs.entryList({QStringLiteral("varnok-*.log")}, QDir::Files);
  if (files.size() != 1) return {};
  QFile file(logs.filePath(files.first()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QByteArray::fromStdString(test::RunLogTranscript(file.readAll().toStdString()));
}

}  // namespace

class SimulateTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
      QSKIP("needs an X server: ctest runs this under xvfb-run (apt-get install xvfb xauth)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
      QSKIP("needs xdotool to type real keys (apt-get install xdotool)");
  }

  void wholeUpdateOfTheSimulatedReceiver() {
    QTemporaryDir state;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    environment.remove(QStringLiteral("VARNOK_ALLOW_STANDIN"));  // --simulate allows it by itself
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VARNOK_UPDATER_PROGRAM), {QStringLiteral("--simulate")});
    QVERIFY(program.waitForStarted());
    QVERIFY2(Xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--name"), QLatin1String(kCaption)}),
             "the window did not come up");
    // The window takes the keyboard some time after it is shown, later on a
    // loaded machine or under a sanitizer: Return is pressed again until a
    // run has begun. Once one runs, the focus is on the log and Return starts
    // nothing more.
    QByteArray log;
    for (int press = 0; press < 20 && log.isEmpty() && program.state() == QProcess::Running; ++press) {
      QVERIFY(Xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
      QTest::qWait(500);
      log = RunFile(state.path());
    }

    QDeadlineTimer deadline(kUpdateMs);
    while (!deadline.hasExpired() && program.state() == QProcess::Running) {
      log = RunFile(state.path());
      if (log.endsWith("Update successful\r\n") || log.endsWith("Update not successful\r\n") ||
          log.endsWith("Varnok not found\r\n"))
        break;
      QTest::qWait(200);
    }
    QVERIFY2(log.startsWith("\r\nLooking up Varnok..\r\nCOM0 Opened\r\nChecking COM0... found a Varnok\r\n"),
             log.left(300));
    QVERIFY2(log.endsWith("Varnok will be reset with new firmware\r\nUpdate successful\r\n"), log.right(300));
    // The file's header says the receiver was the simulated one.
    const QDir logs(state.path() + QStringLiteral("/varnok"));
    QFile file(logs.filePath(logs.entryList({QStringLiteral("varnok-*.log")}, QDir::Files).value(0)));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray header = file.read(600);
    QVERIFY2(header.contains("\r\n# Front end: varnok-updater, the updater window, --simulate: a simulated "
                             "receiver on COM0\r\n"),
             header);

    QVERIFY(Xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    QVERIFY2(program.waitForFinished(10000), "Esc did not end the program");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QByteArray printed = program.readAllStandardOutput() + program.readAllStandardError();
    QVERIFY2(!printed.contains("not found or busy"), printed);
  }

  // --help and --version print and succeed without a display; the toolkit
  // takes its own options (-platform here) and anything nobody takes is bad
  // usage, named.
  void commandLineGivesUsageVersionOrTheToolkitItsOwn() {
    struct Case {
      QStringList arguments;
      int status;
      QByteArray out;  // how standard output starts
      QByteArray err;  // how standard error ends
    } cases[] = {
        {{QStringLiteral("--help")}, 0, "usage: varnok-updater [--simulate]", ""},
        {{QStringLiteral("-h"), QStringLiteral("--bogus")}, 0, "usage: varnok-updater", ""},
        {{QStringLiteral("--version")}, 0, "varnok-updater 1.0.0.1\nembedded Varnok firmware 1.6.3", ""},
        {{QStringLiteral("--simulated")},
         64,
         "",
         "varnok-updater: unknown argument '--simulated' (see varnok-updater --help)\n"},
        {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--bogus")},
         64,
         "",
         "varnok-updater: unknown argument '--bogus' (see varnok-updater --help)\n"},
    };
    for (const Case& c : cases) {
      QProcess program;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.remove(QStringLiteral("DISPLAY"));  // none needed to say these
      environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
      program.setProcessEnvironment(environment);
      program.start(QStringLiteral(VARNOK_UPDATER_PROGRAM), c.arguments);
      QVERIFY(program.waitForFinished(10000));
      const QByteArray out = program.readAllStandardOutput(), err = program.readAllStandardError();
      const QByteArray trace = c.arguments.join(QLatin1Char(' ')).toLatin1() + ": " + out + err;
      QVERIFY2(program.exitCode() == c.status, trace);
      QVERIFY2(out.startsWith(c.out), trace);
      QVERIFY2(err.endsWith(c.err), trace);
    }
  }
};

QTEST_GUILESS_MAIN(SimulateTest)

#include "app_simulate_test.moc"
