// The updater window: builds template 102 and starts the worker; the log
// view and its sink are in log_view.cpp.
#include "app/updater_dlg.h"

#include <QAccessible>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextCursor>
#include <QTextFrame>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "app/desktop_progress.h"
#include "app/device_picture.h"
#include "app/log_view.h"
#include "app/run_state.h"
#include "app/scan_hints.h"
#include "app/window_run.h"
#include "app/window_frame.h"
#include "app/window_text.h"
#include "link/serial_port.h"
#include "log/log.h"
#include "log/run_log.h"
#include "protocol/port_open.h"
#include "update/firmware_update.h"
#include "update/update_worker.h"
#include "varnok_settings.h"

namespace {

// The dialog whose button EnableProgramButton re-enables. Written by the
// window's thread (release when the dialog shows, cleared as it goes); read
// (acquire) by the worker.
std::atomic<CUpdaterDlg*> g_programDialog{nullptr};

void TellRunFinished(WorkerOutcome outcome) {
  if (CUpdaterDlg* dialog = g_programDialog.load(std::memory_order_acquire))
    QMetaObject::invokeMethod(dialog, "OnRunFinished", Qt::QueuedConnection,
                              Q_ARG(int, static_cast<int>(outcome)));
}

void WorkerThreadBody() { (void)WindowRunBody("varnok-updater, the updater window", TellRunFinished); }

// The worker's progress event. Queued, not waited for.
void WindowProgress(std::size_t done, std::size_t total) {
  RunStateProgress(done, total);
  if (CUpdaterDlg* dialog = g_programDialog.load(std::memory_order_acquire))
    QMetaObject::invokeMethod(dialog, "OnProgress", Qt::QueuedConnection, Q_ARG(qulonglong, done),
                              Q_ARG(qulonglong, total));
}

// The log goes to the run's file as well as to the view.
void WindowLogSink(const char* text, std::size_t length) {
  RunLogWrite(text, length);
  AppendToLogView(text, length);
}

// The worker's finished event gives the button back. Queued and not waited
// for: the worker goes on to write its final line, which the window shows
// after the button is usable.
void EnableProgramButton(WorkerOutcome, const char*, const VerifyOutcome*) {
  CUpdaterDlg* dialog = g_programDialog.load(std::memory_order_acquire);
  if (dialog == nullptr) return;
  QMetaObject::invokeMethod(dialog, "OnWorkerEnded", Qt::QueuedConnection);
}

// A failed open says nothing on the program's streams, which a desktop user
// never sees; the scan's hints are built from it.
const WorkerEvents kWindowEvents{WindowReceiverFound, WindowProgress, ScanHintsOpenFailure, EnableProgramButton};

// The template's line pitch for the edit controls: one cell of the dialog
// font per line, whatever the font's own line gap is.
void SetLinePitch(QTextEdit* edit, int pixels) {
  QTextCursor cursor(edit->document());
  QTextBlockFormat format = cursor.blockFormat();
  format.setLineHeight(pixels, QTextBlockFormat::FixedHeight);
  cursor.select(QTextCursor::Document);
  cursor.setBlockFormat(format);
}

template <class Edit>
Edit* MakeReadOnlyEdit(QWidget* parent, bool staticEdge, int linePitch) {
  auto* edit = new Edit(parent);
  edit->setReadOnly(true);
  edit->setAcceptRichText(false);
  edit->setUndoRedoEnabled(false);  // an undo history would grow with every line
  edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  edit->setFocusPolicy(Qt::StrongFocus);
  edit->setTabChangesFocus(true);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setLineWrapMode(QTextEdit::WidgetWidth);
  edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Text a pixel in from the sides and flush with the top, so lines fall on
  // multiples of the pitch.
  edit->document()->setDocumentMargin(0);
  QTextFrameFormat margins = edit->document()->rootFrame()->frameFormat();
  margins.setLeftMargin(1);
  margins.setRightMargin(1);
  edit->document()->rootFrame()->setFrameFormat(margins);
  if (staticEdge) {
    edit->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    edit->setLineWidth(1);
  } else {
    edit->setFrameStyle(QFrame::NoFrame);
  }
  // Read-only edit controls sit on the dialog's face colour.
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  edit->setPalette(palette);
  SetLinePitch(edit, linePitch);
  return edit;
}

// What a screen reader says of each control. The banner's spaced letters
// would be read one by one, so its name is the words.
void Describe(QWidget* widget, ControlKind kind) {
  switch (kind) {
    case ControlKind::kDefaultButton:
      widget->setAccessibleDescription(
          QStringLiteral("Finds the Varnok on the USB serial ports and writes firmware %1 to it")
              .arg(QLatin1String(kFirmwareVersion)));
      break;
    case ControlKind::kButton:
      widget->setAccessibleDescription(
          QStringLiteral("Ends the program; during an update the receiver keeps what was written so far"));
      break;
    case ControlKind::kCentredText:
      widget->setAccessibleName(QStringLiteral("Varnok Firmware Version %1").arg(QLatin1String(kFirmwareVersion)));
      break;
    case ControlKind::kLeftText: break;  // its own text
    case ControlKind::kInstructionsEdit:
      widget->setAccessibleName(QStringLiteral("Update Instructions"));
      widget->setAccessibleDescription(
          QStringLiteral("The steps to take before pressing Find and Program Varnok"));
      break;
    case ControlKind::kLogEdit:
      widget->setAccessibleName(QStringLiteral("Log"));
      widget->setAccessibleDescription(
          QStringLiteral("What the updater does; its last line says how the update ended"));
      break;
    case ControlKind::kPicture:
      widget->setAccessibleName(QStringLiteral("Picture of the Varnok"));
      widget->setAccessibleDescription(QStringLiteral("The receiver on its USB cable"));
      break;
  }
}

QString WindowText(const std::string& text) {
  QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  shown.remove(QLatin1Char('\r'));  // the widgets break lines at "\n" alone
  return shown;
}

}  // namespace

CUpdaterDlg::CUpdaterDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  m_icon.addFile(QStringLiteral(":/art/icon-32.png"), QSize(32, 32));
  m_icon.addFile(QStringLiteral(":/art/icon-16.png"), QSize(16, 16));
  CreateTemplateControls();
  RestrictWindowFrame(this);
  OnInitDialog();
}

CUpdaterDlg::~CUpdaterDlg() {
  CLogView* view = m_logView;
  if (g_logView.compare_exchange_strong(view, nullptr)) DropPendingLog();
  CUpdaterDlg* self = this;
  g_programDialog.compare_exchange_strong(self, nullptr);
}

void CUpdaterDlg::CreateTemplateControls() {
  const QFont font = DialogFont();
  setFont(font);
  m_baseUnits = BaseUnitsOf(font);
  setWindowTitle(QLatin1String(kDialogCaption));

  // Created in the template's order, which gives the tab order.
  for (const TemplateControl& control : kDialogControls) {
    QRect rect = DialogRectToPixels(control.rect, m_baseUnits);
    const QString text = control.text != nullptr ? QLatin1String(control.text) : QString();
    QWidget* widget = nullptr;
    switch (control.kind) {
      case ControlKind::kDefaultButton: {
        auto* button = new QPushButton(text, this);
        button->setDefault(true);
        connect(button, &QPushButton::clicked, this, &CUpdaterDlg::OnOK);
        widget = button;
        break;
      }
      case ControlKind::kButton: {
        auto* button = new QPushButton(text, this);
        // As in a Windows dialog: while it has the focus it is the default
        // button and takes Enter; elsewhere Enter is the program button's.
        button->setAutoDefault(true);
        connect(button, &QPushButton::clicked, this, &CUpdaterDlg::OnCancel);
        widget = button;
        break;
      }
      case ControlKind::kCentredText:
      case ControlKind::kLeftText: {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setText(control.kind == ControlKind::kCentredText ? WindowText(BannerText()) : text);
        label->setAlignment(Qt::AlignTop |
                            (control.kind == ControlKind::kCentredText ? Qt::AlignHCenter : Qt::AlignLeft));
        widget = label;
        break;
      }
      case ControlKind::kInstructionsEdit:
      case ControlKind::kLogEdit:
        widget = control.kind == ControlKind::kLogEdit
                     ? static_cast<QWidget*>(MakeReadOnlyEdit<CLogView>(this, true, m_baseUnits.y))
                     : MakeReadOnlyEdit<QTextEdit>(this, false, m_baseUnits.y);
        break;
      case ControlKind::kPicture: {
        auto* picture = new CDevicePicture(this);
        rect.setSize(picture->sizeHint());  // the control takes the bitmap's size
        widget = picture;
        break;
      }
    }
    Describe(widget, control.kind);
    widget->setObjectName(QLatin1String(control.objectName));
    widget->setProperty("controlId", control.id);
    widget->setGeometry(rect);
  }
  setFixedSize(MulDiv(kDialogWidth, m_baseUnits.x, 4), MulDiv(kDialogHeight, m_baseUnits.y, 8));
}

void CUpdaterDlg::DoDataExchange() {
  m_programButton = findChild<QPushButton*>(QStringLiteral("IDOK"), Qt::FindDirectChildrenOnly);
  m_logView = findChild<CLogView*>(QStringLiteral("IDC_LOG"), Qt::FindDirectChildrenOnly);
  m_instructions = findChild<QTextEdit*>(QStringLiteral("IDC_INSTRUCTIONS"), Qt::FindDirectChildrenOnly);
}

bool CUpdaterDlg::OnInitDialog() {
  DoDataExchange();
  setWindowIcon(m_icon);

  QTextCursor cursor(m_instructions->document());
  cursor.insertText(WindowText(InstructionsText()));
  m_instructions->moveCursor(QTextCursor::Start);

  g_programDialog.store(this, std::memory_order_release);
  g_logView.store(m_logView, std::memory_order_release);
  SetLogSink(WindowLogSink);
  m_logView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(m_logView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { ShowLogMenu(at); });
  m_programButton->setFocus();
  return true;
}

void CUpdaterDlg::OnOK() {
  SetWorkerEvents(&kWindowEvents);
  // Marked before the thread exists, so the worker's clearing comes later.
  if (WindowRunClaim()) {
    try {
      std::thread(WorkerThreadBody).detach();
    } catch (const std::system_error&) {
      WindowRunNotStarted();
      return;
    }
    // A disabled button cannot keep the focus: the keyboard goes to the log,
    // where Enter starts nothing and Esc still closes, rather than on to
    // "Close", where the next Enter would end the program mid-update.
    m_focusBeforeRun = focusWidget();
    if (m_focusBeforeRun == m_programButton) m_logView->setFocus(Qt::OtherFocusReason);
    m_focusDuringRun = focusWidget();
    DesktopProgressBegin();
  }
  m_programButton->setEnabled(false);
}

QMenu* CUpdaterDlg::CreateLogMenu(const QPoint& at) {
  QMenu* menu = m_logView->createStandardContextMenu(at);
  menu->addSeparator();
  menu->addAction(QStringLiteral("Copy All"), this, &CUpdaterDlg::CopyAllLog);
  menu->addAction(QStringLiteral("Save Log As..."), this, [this] {
    const QString start = QString::fromStdString(RunLogDirectory() + "/varnok-log.txt");
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Save Log As"), start,
                                                      QStringLiteral("Text files (*.txt *.log);;All files (*)"));
    if (file.isEmpty()) return;
    const QString error = SaveLog(file);
    if (!error.isEmpty())
      QMessageBox::warning(this, QStringLiteral("Save Log As"),
                           QStringLiteral("The log could not be saved in %1: %2").arg(file, error));
  });
  // The run logs' folder in the desktop's file manager, where the file for
  // support is picked up.
  QAction* folder = menu->addAction(QStringLiteral("Open Log Folder"), this, [] {
    const QString directory = QString::fromStdString(RunLogDirectory());
    QDir().mkpath(directory);  // before the first run it may not exist yet
    QDesktopServices::openUrl(QUrl::fromLocalFile(directory));
  });
  folder->setEnabled(!RunLogDirectory().empty());
  return menu;
}

void CUpdaterDlg::ShowLogMenu(const QPoint& at) {
  QMenu* menu = CreateLogMenu(at);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(m_logView->viewport()->mapToGlobal(at));
}

void CUpdaterDlg::CopyAllLog() {
  m_logView->ApplyPending();  // what the worker has said up to now
  QGuiApplication::clipboard()->setText(m_logView->toPlainText());
}

QString CUpdaterDlg::SaveLog(const QString& file) {
  m_logView->ApplyPending();
  // The log's own line ends, as in the run's log file.
  QString text = m_logView->toPlainText();
  text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  if (!text.isEmpty() && !text.endsWith(QLatin1String("\r\n"))) text += QLatin1String("\r\n");
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return out.errorString();
  const QByteArray bytes = text.toLatin1();
  if (out.write(bytes) != bytes.size() || !out.flush()) return out.errorString();
  out.close();
  return out.error() == QFileDevice::NoError ? QString() : out.errorString();
}

void CUpdaterDlg::OnWorkerEnded() {
  // A press may have started the next worker before this arrived; its button
  // stays disabled until that one ends.
  if (g_workerThread.load()) return;
  m_programButton->setEnabled(true);
  // The focus goes back to where it was when the run began, unless the user
  // has moved it since.
  QWidget* focus = focusWidget();
  if (focus != nullptr && focus != m_focusDuringRun) return;
  QWidget* back = m_focusBeforeRun != nullptr ? m_focusBeforeRun.data() : m_programButton;
  if (!back->isEnabled()) back = m_programButton;
  back->setFocus(Qt::OtherFocusReason);
}

void CUpdaterDlg::OnRunFinished(int outcome) {
  // The final line, for a screen reader: the log's description becomes it,
  // and an alert tells that it changed.
  m_logView->setAccessibleDescription(QString::fromStdString(FinalLine(static_cast<WorkerOutcome>(outcome))));
  QAccessibleEvent alert(m_logView, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  DesktopProgressEnd(this, static_cast<WorkerOutcome>(outcome));
}

void CUpdaterDlg::OnProgress(qulonglong done, qulonglong total) { DesktopProgress(done, total); }

void CUpdaterDlg::OnCancel() {
  g_logView.store(nullptr, std::memory_order_release);
  DropPendingLog();
  if (WorkerThreadAlive()) {
    // The worker (and its reader) may be inside a log call, waiting for room
    // while holding the log lock, or holding the port. Returning to an
    // event loop, destroying the window or running static destructors under
    // them could hang or crash; the program ends here instead, and the
    // operating system closes the port. The receiver keeps what it has,
    // and the run's file says what that is.
    EndClosedRun();
    std::fflush(nullptr);
    std::quick_exit(0);
  }
  QDialog::reject();
}

// A focused push button has taken its Enter before this; what comes here is
// Enter elsewhere, which is the program button's.
void CUpdaterDlg::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
    OnOK();  // also while the button is disabled, where OnOK starts nothing
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);  // Esc: reject(), which is OnCancel
}

void CUpdaterDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // With no window manager nothing activates a new window; ask for the
  // keyboard so Enter and Esc reach the dialog from the start.
  QTimer::singleShot(0, this, [this] { activateWindow(); });
}

// For builds with ThreadSanitizer: the distribution's Qt libraries are not
// instrumented, so the hand-over inside their event queue (allocated on the
// posting thread, freed on the window's thread, ordered by Qt's own futex
// locks) looks unordered. The checker is told to leave what those libraries
// themselves allocate and free alone; everything this program does is still
// checked, the log view's text hand-over included. The same holds for the
// desktop bus libraries that carry the progress outside the window, and the
// event loop library under the bus connection's thread.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Test.so.6\n"
         "called_from_lib:libQt6DBus.so.6\n"
         "called_from_lib:libdbus-1.so.3\n"
         "called_from_lib:libglib-2.0.so.0\n";
}

// For builds with LeakSanitizer: the desktop bus library that the toolkit
// loads keeps a buffer until dbus_shutdown, which nothing calls at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so.3\n"; }
