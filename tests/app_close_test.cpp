// Closing the window at any moment of a run ends the program at once, with
// exit status 0 and nothing on its error stream (no sanitizer report, no
// toolkit warning), and the run's file ends saying so and how far the run
// had come: the program is app_close_child, run as a user runs it.
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// Far beyond the moment it takes; reached only by a program that hangs.
constexpr int kHangMs = 10000;
// The longest way to the moment of closing (a paced run to block 3).
constexpr int kReachMs = 60000;

}  // namespace

class CloseTest : public QObject {
  Q_OBJECT

 private slots:
  void closing_data() {
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("workerRunning");
    QTest::newRow("idle, Esc") << "idle"
                               << "esc" << false;
    QTest::newRow("idle, Close") << "idle"
                                 << "close" << false;
    QTest::newRow("scanning, Close") << "scanning"
                                     << "close" << true;
    QTest::newRow("updating, Esc") << "updating"
                                   << "esc" << true;
    QTest::newRow("updating, Close") << "updating"
                                     << "close" << true;
    QTest::newRow("window busy, log queued, Esc") << "waiting"
                                                  << "esc" << true;
  }

  void closing() {
    QFETCH(QString, moment);
    QFETCH(QString, way);
    QFETCH(bool, workerRunning);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(VARNOK_CLOSE_CHILD), {moment, way});
    QVERIFY(child.waitForStarted());

    QByteArray out;
    QDeadlineTimer reach(kReachMs);
    while (!out.contains("closing: ") && child.state() == QProcess::Running && !reach.hasExpired()) {
      child.waitForReadyRead(100);
      out += child.readAllStandardOutput();
    }
    if (!out.contains("closing: ")) child.kill();
    QVERIFY2(out.contains("closing: "), "the run never reached the moment to close: " + out);
    QVERIFY2(child.waitForFinished(kHangMs), "the program did not end after the close");
    out += child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();

    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, out + err);
    QVERIFY2(out.contains(workerRunning ? "closing: worker running" : "closing: no worker"), out);
    // With a worker the program ends from the close itself; idle, the dialog's
    // run returns and the program ends the ordinary way.
    QCOMPARE(out.contains("returned"), !workerRunning);
    QVERIFY2(!out.contains("Update successful"), out);
    QVERIFY2(!err.contains("Sanitizer") && !err.contains("runtime error") && !err.contains("QObject") &&
                 !err.contains("Dead lock"),
             err);
    if (workerRunning) {
      // The run's file, not the view: the line the run was in, then one
      // line for the close and what the run had reached.
      const qsizetype at = out.indexOf("run file: ");
      QVERIFY2(at >= 0, out);
      QFile file(QString::fromLocal8Bit(out.mid(at + 10, out.indexOf('\n', at) - at - 10)));
      QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
      const QByteArray kept = file.readAll();
      const QRegularExpression closedLine(
          moment == QLatin1String("scanning")
              ? QStringLiteral("Checking COM2... \r\nThe window was closed during the update, before the first "
                               "block was written\r\n# Elapsed:   [0-9.]+ s\r\n$")
              : QStringLiteral(
                    "\r\nsend block (\\d+)/(\\d+) [.]*\r\nThe window was closed during the update, "
                    "after (\\d+) of (\\d+) blocks were written and verified\r\n# Elapsed:   [0-9.]+ s\r\n$"));
      const QRegularExpressionMatch match = closedLine.match(QString::fromLatin1(kept));
      QVERIFY2(match.hasMatch(), kept.right(300));
      if (moment != QLatin1String("scanning")) {
        // The block being sent had not been verified; all before it had.
        QCOMPARE(match.captured(3).toInt(), match.captured(1).toInt() - 1);
        QCOMPARE(match.captured(4), match.captured(2));
      }
    }
    if (moment == QLatin1String("waiting")) {
      // The worker was not held by the busy window: more than the command or
      // two in flight that a worker waiting for each append would send.
      const qsizetype at = out.indexOf("commands during the pause: ");
      QVERIFY2(at >= 0, out);
      QVERIFY2(out.mid(at + 27, out.indexOf('\n', at) - at - 27).toInt() > 2, out);
    }
  }
};

QTEST_GUILESS_MAIN(CloseTest)

#include "app_close_test.moc"
