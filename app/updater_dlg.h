// The updater window: dialog template 102 with its button, instructions and
// log view, the log sink that feeds the view, and the start of the worker.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QTextEdit>
#include <atomic>
#include <cstddef>
#include <string>

#include "app/dialog_template.h"

class QPushButton;

constexpr int kLogTrimAbove = 10240;  // characters in the view before a trim
constexpr int kLogTrimCount = 8192;   // oldest characters a trim removes

// The log view (control 1001): read-only, appended at the end, trimmed.
class CLogView : public QTextEdit {
  Q_OBJECT

 public:
  using QTextEdit::QTextEdit;

 public slots:
  // Window's thread: appends the text AppendToLogView handed over.
  void AppendPending();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// The log view that AppendToLogView writes to, or nullptr. Written by the
// window's thread (set when the dialog initialises, cleared without any lock
// when it goes away); read once per call by the worker and the reader thread.
extern std::atomic<CLogView*> g_logView;

// The log sink: appends the text to g_logView through the window's thread and
// waits until it is shown. Called by LogPrintf with the log lock held.
void AppendToLogView(const char* text, std::size_t length);

// True from the moment the button starts a worker until that thread has
// finished its last log call. Unlike g_workerThread, which the worker clears
// before its final line, this covers every touch of the window.
bool WorkerThreadAlive();

// The banner and the instructions as the window shows them ("\r\n" line ends).
std::string BannerText();
std::string InstructionsText();

class CUpdaterDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CUpdaterDlg(QWidget* parent = nullptr);
  ~CUpdaterDlg() override;

  // "Find and Program Varnok" and the Enter key: starts the worker unless one
  // runs, then disables the button. The dialog stays open.
  void OnOK();
  // "Close" and Esc: ends the dialog and, with a worker running, the program.
  void OnCancel();

  // Enter and Esc reach the handlers through these, as do the toolkit's own
  // closing requests.
  void accept() override { OnOK(); }
  void reject() override { OnCancel(); }

  DialogBaseUnits BaseUnits() const { return m_baseUnits; }

 public slots:
  // Queued from the worker when it ends: re-enables the button.
  void OnWorkerEnded();

 protected:
  void DoDataExchange();
  bool OnInitDialog();
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void CreateTemplateControls();

  QIcon m_hIcon;
  DialogBaseUnits m_baseUnits;
  QPushButton* m_programButton = nullptr;  // IDOK
  CLogView* m_logView = nullptr;           // IDC_LOG
  QTextEdit* m_instructions = nullptr;     // IDC_INSTRUCTIONS
};
