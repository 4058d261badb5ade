// The updater window without a receiver: its texts and layout against the
// template, its keys and button, and the log view's trimming.
#include <fcntl.h>
#include <unistd.h>

#include <QAccessible>
#include <QFontInfo>
#include <QLabel>
#include <QTextBlock>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/updater_app.h"
#include "app_test_support.h"
#include "log/log.h"
#include "update/update_worker.h"
#include "varnok_settings.h"

using namespace app_test;

namespace {

int Count(const QString& text, const QString& what) { return static_cast<int>(text.count(what)); }

}  // namespace

class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    UseTestPorts();
    dialog_ = std::make_unique<CUpdaterDlg>();
    dialog_->show();
    QVERIFY(QTest::qWaitForWindowActive(dialog_.get()));
  }

  void cleanup() {
    // A dialog is only ever destroyed with no worker left to write to it.
    QVERIFY(WaitForWorkerEnd(10000));
    dialog_.reset();
  }

  void textsAndFrame() {
    CUpdaterDlg& dialog = *dialog_;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Varnok Firmware Updater - Morvane Electronics Corp."));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.1"));
    QCOMPARE(ProgramButton(dialog)->text(), QStringLiteral("Find and Program Varnok"));
    QCOMPARE(CloseButton(dialog)->text(), QStringLiteral("Close"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("instructionsHeading"))->text(),
             QStringLiteral("Update Instructions:"));
    if (QByteArray(kFirmwareVersion) == "1.6.3")
      QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("banner"))->text(),
               QStringLiteral("V a r n o k   F i r m w a r e  V e r s i o n  1 . 6 . 3"));
    const QString instructions = QStringLiteral(
                                     "1) Move the power switch on Varnok to 'ADS-B' position.\n"
                                     "2) Move the mode switch on Varnok to 'Apple'\n"
                                     "3) Plug the Varnok into a USB port on the computer.\n"
                                     "4) Click the \"Find and Program\" button below to start the update.\n"
                                     "\n"
                                     "Please contact Customer Support at ") +
                                 QLatin1String(kSupportPhone) + QStringLiteral(" or ") +
                                 QLatin1String(kSupportEmail) + QStringLiteral(" if you have any questions.");
    QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("IDC_INSTRUCTIONS"))->toPlainText(), instructions);
    QVERIFY(LogText(dialog).isEmpty());

    const Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(!(flags & Qt::WindowCloseButtonHint));
    QVERIFY(!(flags & Qt::WindowSystemMenuHint));
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(ProgramButton(dialog)->isDefault());
    QVERIFY(CloseButton(dialog)->autoDefault());
    QVERIFY(LogView(dialog)->isReadOnly());
  }

  // With the metric-compatible Tahoma the pixels are those the template
  // gives on a 96 dpi screen: base units 7 x 16.
  void layoutInPixels() {
    CUpdaterDlg& dialog = *dialog_;
    if (QFontInfo(dialog.font()).family() != QLatin1String("Tahoma"))
      QSKIP("Tahoma is not installed; apt-get install fonts-wine to check the template's pixels");
    if (dialog.font().pixelSize() != 13) QSKIP("the screen is not at 96 dpi");
    QCOMPARE(dialog.BaseUnits().x, 7);
    QCOMPARE(dialog.BaseUnits().y, 16);
    QCOMPARE(dialog.size(), QSize(530, 386));
    const struct {
      const char* name;
      QRect pixels;
    } expected[] = {
        {"IDOK", {12, 344, 205, 28}},
        {"IDCANCEL", {313, 344, 205, 28}},
        {"banner", {12, 14, 506, 16}},
        {"IDC_INSTRUCTIONS", {154, 64, 364, 168}},
        {"IDC_LOG", {12, 238, 506, 92}},
        {"instructionsHeading", {128, 44, 299, 16}},
        {"IDB_DEVICE_PICTURE", {12, 88, 120, 72}},  // the bitmap's own size
    };
    for (const auto& control : expected) {
      QWidget* widget = dialog.findChild<QWidget*>(QLatin1String(control.name));
      QVERIFY2(widget != nullptr, control.name);
      QCOMPARE(widget->geometry(), control.pixels);
    }
  }

  // Whatever font the fallback gives, every text is shown whole.
  void nothingClipped() {
    CUpdaterDlg& dialog = *dialog_;
    const QRect client = dialog.rect();
    for (QWidget* widget : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      QVERIFY2(client.contains(widget->geometry()), qPrintable(widget->objectName()));
    for (QPushButton* button : {ProgramButton(dialog), CloseButton(dialog)})
      QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) + 8 <= button->width());
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(), qPrintable(label->text()));
      QVERIFY(label->fontMetrics().height() <= label->height());
    }
    auto* instructions = dialog.findChild<QTextEdit*>(QStringLiteral("IDC_INSTRUCTIONS"));
    QVERIFY(instructions->document()->size().height() <= instructions->viewport()->height());
    QVERIFY(!dialog.findChild<QWidget*>(QStringLiteral("IDB_DEVICE_PICTURE"))
                 ->geometry()
                 .intersects(instructions->geometry()));
  }

  // The README's picture of the window is the window as it is now.
  void committedScreenshotIsCurrent() {
    if (QFontInfo(dialog_->font()).family() != QLatin1String("Tahoma") || dialog_->font().pixelSize() != 13)
      QSKIP("the screenshot is taken with Tahoma at 96 dpi; apt-get install fonts-wine to compare");
    const QImage shot(QStringLiteral(VARNOK_SOURCE_DIR "/docs/window.png"));
    QVERIFY(!shot.isNull());
    const QImage now = dialog_->grab().toImage().convertToFormat(shot.format());
    QCOMPARE(shot.size(), now.size());
    int differing = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) differing += shot.pixel(x, y) != now.pixel(x, y);
    // A changed word alters hundreds of pixels; a few stray ones are let go.
    QVERIFY2(differing <= 100, "docs/window.png no longer shows the window: run scripts/screenshot");
  }

  void artAndIcon() {
    QCOMPARE(dialog_->findChild<QWidget*>(QStringLiteral("IDB_DEVICE_PICTURE"))->size(), QSize(120, 72));
    for (const int size : {16, 32}) {
      const QImage icon(QStringLiteral(":/art/icon-%1.png").arg(size));
      QCOMPARE(icon.size(), QSize(size, size));
      QVERIFY(icon.colorCount() > 0 && icon.colorCount() <= 16);
    }
    const QList<QSize> sizes = dialog_->windowIcon().availableSizes();
    QVERIFY(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)));
  }

  // The picture is drawn for the screen's pixels, not a 120 x 72 bitmap
  // scaled up: at 200 % (ctest runs this again with QT_SCALE_FACTOR=2) its
  // edges fall inside the 2 x 2 squares an upscaled bitmap would fill with
  // one colour each.
  void pictureIsSharp() {
    QWidget* picture = dialog_->findChild<QWidget*>(QStringLiteral("IDB_DEVICE_PICTURE"));
    const qreal ratio = picture->devicePixelRatioF();
    const QImage drawn = picture->grab().toImage();
    QCOMPARE(drawn.size(), (QSizeF(120, 72) * ratio).toSize());
    QVERIFY2(drawn.pixel(0, 0) == dialog_->palette().color(QPalette::Window).rgb(),
             "the picture does not sit on the dialog's face colour");
    if (ratio < 2) return;
    int split = 0;  // device-pixel squares of more than one colour
    for (int y = 0; y + 1 < drawn.height(); y += 2)
      for (int x = 0; x + 1 < drawn.width(); x += 2) {
        const QRgb first = drawn.pixel(x, y);
        split +=
            drawn.pixel(x + 1, y) != first || drawn.pixel(x, y + 1) != first || drawn.pixel(x + 1, y + 1) != first;
      }
    QVERIFY2(split > 200, qPrintable(QStringLiteral("%1 split squares").arg(split)));
  }

  // In a dark theme the receiver sits on the window's own dark background:
  // no light box around it, and its soft shadow darkens that background.
  void pictureSitsOnADarkWindow() {
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    const QColor window(0x2a, 0x2e, 0x32);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x1e, 0x20, 0x22));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, window);
    dark.setColor(QPalette::ButtonText, Qt::white);
    QApplication::setPalette(dark);
    CUpdaterDlg dialog;
    dialog.show();
    const bool shown = QTest::qWaitForWindowExposed(&dialog);
    const QImage shot = dialog.grab().toImage();
    QApplication::setPalette(before);
    QVERIFY(shown);
    QWidget* picture = dialog.findChild<QWidget*>(QStringLiteral("IDB_DEVICE_PICTURE"));
    const qreal ratio = shot.devicePixelRatio();
    const QPoint origin = picture->mapTo(&dialog, QPoint(0, 0));
    // A point of the 120 x 72 picture, in the shot's pixels.
    const auto at = [&](int x, int y) {
      return QColor(shot.pixel(((QPointF(origin) + QPointF(x + 0.5, y + 0.5)) * ratio).toPoint()));
    };
    for (const QPoint empty : {QPoint(0, 0), QPoint(119, 0), QPoint(0, 71), QPoint(100, 20), QPoint(4, 40)})
      QVERIFY2(at(empty.x(), empty.y()) == window, qPrintable(QStringLiteral("(%1, %2) is %3")
                                                                  .arg(empty.x())
                                                                  .arg(empty.y())
                                                                  .arg(at(empty.x(), empty.y()).name())));
    // Below the case, inside the shadow: a little darker than the window.
    const QColor shadow = at(52, 66);
    QVERIFY2(shadow.value() <= window.value() && shadow.value() >= window.value() - 24, qPrintable(shadow.name()));
    QVERIFY(at(50, 34) != window);  // the receiver is drawn
  }

  // Every control has a name a screen reader can say, the banner in words,
  // and the edits and the picture a description too.
  void accessibleNamesAndDescriptions() {
    const struct {
      const char* object;
      QString name;
      bool described;
    } expected[] = {
        {"IDOK", QStringLiteral("Find and Program Varnok"), true},
        {"IDCANCEL", QStringLiteral("Close"), true},
        {"banner", QStringLiteral("Varnok Firmware Version ") + QLatin1String(kFirmwareVersion), false},
        {"IDC_INSTRUCTIONS", QStringLiteral("Update Instructions"), true},
        {"IDC_LOG", QStringLiteral("Log"), true},
        {"instructionsHeading", QStringLiteral("Update Instructions:"), false},
        {"IDB_DEVICE_PICTURE", QStringLiteral("Picture of the Varnok"), true},
    };
    for (const auto& control : expected) {
      QWidget* widget = dialog_->findChild<QWidget*>(QLatin1String(control.object));
      QVERIFY2(widget != nullptr, control.object);
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      QVERIFY2(accessible != nullptr, control.object);
      QCOMPARE(accessible->text(QAccessible::Name), control.name);
      if (control.described) QVERIFY2(!accessible->text(QAccessible::Description).isEmpty(), control.object);
    }
    // Reached from the window, as a screen reader walks it.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dialog_.get());
    QCOMPARE(window->text(QAccessible::Name), dialog_->windowTitle());
    QCOMPARE(window->childCount(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < window->childCount(); ++i)
      QVERIFY2(!window->child(i)->text(QAccessible::Name).isEmpty(),
               qPrintable(window->child(i)->object()->objectName()));
  }

  // After a run the log describes itself by the run's final line, which a
  // screen reader is told of (as an alert, which Qt passes on only to an
  // active screen reader, so this looks at what it would read).
  void finalLineIsAnnounced() {
    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(LogView(*dialog_));
    const QString before = log->text(QAccessible::Description);
    QTest::keyClick(ProgramButton(*dialog_), Qt::Key_Return);
    QVERIFY(WaitForWorkerEnd(10000));
    QTRY_COMPARE(log->text(QAccessible::Description), QStringLiteral("Varnok not found"));
    QVERIFY(before != QStringLiteral("Varnok not found"));
  }

  void tabOrderFollowsTemplate() {
    QStringList order;
    QWidget* widget = ProgramButton(*dialog_);
    do {
      if (widget->focusPolicy() & Qt::TabFocus) order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != ProgramButton(*dialog_));
    QCOMPARE(order, QStringList({"IDOK", "IDCANCEL", "IDC_INSTRUCTIONS", "IDC_LOG"}));
    QCOMPARE(QApplication::focusWidget(), ProgramButton(*dialog_));
  }

  // Enter presses the focused push button, and "Find and Program Varnok"
  // wherever else the focus is; that leaves the dialog open.
  void enterFollowsTheFocus_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("closes");
    QTest::newRow("IDOK") << "IDOK" << false;
    QTest::newRow("IDCANCEL") << "IDCANCEL" << true;
    QTest::newRow("IDC_INSTRUCTIONS") << "IDC_INSTRUCTIONS" << false;
    QTest::newRow("IDC_LOG") << "IDC_LOG" << false;
  }
  void enterFollowsTheFocus() {
    QFETCH(QString, focus);
    QFETCH(bool, closes);
    CUpdaterDlg& dialog = *dialog_;
    dialog.findChild<QWidget*>(focus)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(WaitForWorkerEnd(10000));
    QCOMPARE(dialog.isVisible(), !closes);
    if (closes) {
      QVERIFY(LogText(dialog).isEmpty());
      return;
    }
    // With no serial device at all, the next steps follow the final line.
    QCOMPARE(LogText(dialog), QStringLiteral("\nLooking up Varnok..\nVarnok not found\n"
                                             "No serial device is plugged in: move the power switch on Varnok "
                                             "to 'ADS-B' and the mode switch to 'Apple', plug it into a USB port "
                                             "with a data cable, wait a few seconds and press \"Find and Program "
                                             "Varnok\" again\n"));
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());
    // The focus is back where it was: the next Enter does the same again.
    QTRY_COMPARE(QApplication::focusWidget(), dialog.findChild<QWidget*>(focus));
  }

  // While a run goes on the focus is on the log, where Enter starts nothing
  // and closes nothing; a focus the user moves meanwhile stays where it is.
  void focusDuringAndAfterARun() {
    SilentLine line;
    QVERIFY(!line.Path().empty());
    g_ports[5] = line.Path();
    CUpdaterDlg& dialog = *dialog_;
    QTest::keyClick(ProgramButton(dialog), Qt::Key_Return);
    QVERIFY(!ProgramButton(dialog)->isEnabled());
    QCOMPARE(QApplication::focusWidget(), LogView(dialog));
    QTest::keyClick(LogView(dialog), Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QVERIFY(WaitForWorkerEnd(10000));
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ProgramButton(dialog)));
    QCOMPARE(Count(LogText(dialog), QStringLiteral("Looking up Varnok..")), 1);

    QTest::keyClick(ProgramButton(dialog), Qt::Key_Return);
    QVERIFY(WaitUntil([&] { return LogText(dialog).contains(QStringLiteral("Checking COM5... ")); }, 10000));
    auto* instructions = dialog.findChild<QWidget*>(QStringLiteral("IDC_INSTRUCTIONS"));
    instructions->setFocus();
    QVERIFY(WaitForWorkerEnd(10000));
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());
    QCOMPARE(QApplication::focusWidget(), instructions);
  }

  // While a worker listens on a silent port, Enter, a click and OnOK itself
  // start nothing; the one worker re-enables the button before its last line.
  void noSecondWorkerWhileOneRuns() {
    SilentLine line;
    QVERIFY(!line.Path().empty());
    g_ports[5] = line.Path();
    CUpdaterDlg& dialog = *dialog_;
    QTest::mouseClick(ProgramButton(dialog), Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return LogText(dialog).contains(QStringLiteral("Checking COM5... ")); }, 10000));
    QVERIFY(!ProgramButton(dialog)->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::mouseClick(ProgramButton(dialog), Qt::LeftButton);
    dialog.OnOK();
    QVERIFY(!ProgramButton(dialog)->isEnabled());
    // A previous worker's enable arriving late leaves the running one's
    // button disabled.
    dialog.OnWorkerEnded();
    QVERIFY(!ProgramButton(dialog)->isEnabled());
    QVERIFY(dialog.isVisible());
    QVERIFY(WaitForWorkerEnd(10000));
    const QString log = LogText(dialog);
    QCOMPARE(Count(log, QStringLiteral("Looking up Varnok..")), 1);
    QVERIFY(log.endsWith(QStringLiteral("COM5 Opened\nChecking COM5... not Varnok\nVarnok not found\n")));
    QTRY_VERIFY(ProgramButton(dialog)->isEnabled());
  }

  // Many lines from another thread, queued faster than the view shows them:
  // once shown, the view stays near the limit and shows its newest line.
  void trimmingKeepsTheNewestLine() {
    CUpdaterDlg& dialog = *dialog_;
    constexpr int kLines = 3000;
    std::atomic<bool> done{false};
    std::thread writer([&done] {
      for (int i = 0; i < kLines; ++i) {
        LogPrintf("line %04d ", i);
        LogPrintf("......");
        LogPrintf("ok\r\n");
      }
      done.store(true);
    });
    // However long a loaded machine takes: the outcome must not depend on
    // its speed (the suite's own time limit catches a hang). The writer is
    // joined whatever the outcome, so a failure here ends only this function.
    const bool shown =
        WaitUntil([&done] { return done.load() && !LogViewPending(); }, std::numeric_limits<int>::max());
    writer.join();
    QVERIFY(shown);
    QTextEdit* view = LogView(dialog);
    const QString text = LogText(dialog);
    const int lineLength = static_cast<int>(QStringLiteral("line 0000 ......ok\n").size());
    QVERIFY(text.size() <= kLogTrimAbove + lineLength);
    QVERIFY(text.size() > kLogTrimAbove - kLogTrimCount);
    QVERIFY(text.endsWith(QStringLiteral("line 2999 ......ok\n")));
    const QTextBlock newestLine = view->document()->lastBlock().previous();  // the last block is empty
    QCOMPARE(newestLine.text(), QStringLiteral("line 2999 ......ok"));
    const QRect newest = view->cursorRect(QTextCursor(newestLine));
    QVERIFY(view->viewport()->rect().contains(newest));
  }

  // Pieces queued from another thread while the window serves no events are
  // shown in one batch, trimmed exactly as if each had been appended alone.
  void batchTrimsAsPieceByPiece() {
    std::vector<std::string> pieces;
    for (int i = 0; i < 2500; ++i)
      pieces.push_back(std::string(1 + i * 7 % 23, static_cast<char>('a' + i % 26)) + (i % 5 == 0 ? "\r\n" : ""));
    QString expected;
    for (const std::string& piece : pieces) {
      if (expected.size() > kLogTrimAbove) expected.remove(0, kLogTrimCount);
      expected += QString::fromStdString(piece).remove(QLatin1Char('\r'));
    }
    std::thread writer([&pieces] {
      for (const std::string& piece : pieces) AppendToLogView(piece.data(), piece.size());
    });
    writer.join();
    QVERIFY(LogViewPending());
    QVERIFY(WaitUntil([] { return !LogViewPending(); }, 10000));
    QCOMPARE(LogText(*dialog_), expected);
  }

  // Text from another thread in bursts: each burst is shown, also after the
  // view found its queue empty, and then the view stops ticking, so a window
  // at rest does not wake 60 times a second.
  void ticksOnlyWhileTextComes() {
    const QTimer* ticks = LogView(*dialog_)->findChild<QTimer*>(QStringLiteral("logTicks"));
    QVERIFY(ticks != nullptr);
    for (int burst = 0; burst < 3; ++burst) {
      const std::string line = "burst " + std::to_string(burst) + "\r\n";
      std::thread writer([&line] { AppendToLogView(line.data(), line.size()); });
      writer.join();
      const QString shown = QString::fromStdString("burst " + std::to_string(burst) + "\n");
      QVERIFY(WaitUntil([&] { return LogText(*dialog_).endsWith(shown); }, 10000));
      QVERIFY(WaitUntil([ticks] { return !ticks->isActive(); }, 10000));
    }
  }

  // The trim starts once the length passes the limit, cuts exactly the
  // oldest characters and appends after them.
  void trimBoundary_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("at the limit: kept") << kLogTrimAbove << kLogTrimAbove + 2;
    QTest::newRow("one past: trimmed") << kLogTrimAbove + 1 << kLogTrimAbove + 1 - kLogTrimCount + 2;
  }
  void trimBoundary() {
    QFETCH(int, before);
    QFETCH(int, after);
    QString filler;
    for (int i = 0; filler.size() < before; ++i) filler += QChar(u'a' + i % 26);
    const std::string latin = filler.toStdString();
    AppendToLogView(latin.data(), latin.size());  // from the window's own thread: appended directly
    QCOMPARE(LogText(*dialog_).size(), before);
    AppendToLogView("X\r\n", 3);
    const QString text = LogText(*dialog_);
    QCOMPARE(text.size(), after);
    QVERIFY(text.endsWith(QStringLiteral("X\n")));
    if (after < before) QVERIFY(text.startsWith(filler.mid(kLogTrimCount, 8)));
  }

  void escClosesAnIdleDialog() {
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    QVERIFY(!dialog_->isVisible());
    QVERIFY(g_logView.load() == nullptr);
  }

 private:
  std::unique_ptr<CUpdaterDlg> dialog_;
};

int main(int argc, char** argv) {
  CUpdaterApp app;
  DialogTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "app_dialog_test.moc"
