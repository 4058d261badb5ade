// The updater window: dialog template 102 with its button, instructions and
// log view (app/log_view.h), and the start of the worker.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QTextEdit>
#include <atomic>

#include "app/dialog_template.h"
#include "app/log_view.h"
#include "app/window_run.h"  // WorkerThreadAlive, for the window's tests
#include "app/window_text.h"

class QMenu;
class QPushButton;

class CUpdaterDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CUpdaterDlg(QWidget* parent = nullptr);
  ~CUpdaterDlg() override;

  // "Find and Program Varnok", and Enter where no push button has the
  // focus: starts the worker unless one
  // runs, then disables the button. The dialog stays open.
  void OnOK();
  // "Close" and Esc: ends the dialog and, with a worker running, the program.
  void OnCancel();

  // Enter and Esc reach the handlers through these, as do the toolkit's own
  // closing requests.
  void accept() override { OnOK(); }
  void reject() override { OnCancel(); }

  DialogBaseUnits BaseUnits() const { return m_baseUnits; }

  // The log view's context menu: the view's own entries, then "Copy All"
  // and "Save Log As...". The caller owns it.
  QMenu* CreateLogMenu(const QPoint& at);
  // "Copy All": the whole log view onto the clipboard.
  void CopyAllLog();
  // What "Save Log As..." writes once the file is chosen: the view's text
  // with the log's "\r\n" line ends. Empty on success, else the reason.
  QString SaveLog(const QString& file);

 public slots:
  // Queued from the worker when it ends: re-enables the button.
  void OnWorkerEnded();
  // Queued from the worker once its run's last line is logged, with the
  // run's WorkerOutcome: the final line is announced.
  void OnRunFinished(int outcome);
  // Queued from the worker after each verified block.
  void OnProgress(qulonglong done, qulonglong total);

 protected:
  void DoDataExchange();
  bool OnInitDialog();
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void CreateTemplateControls();
  void ShowLogMenu(const QPoint& at);

  QIcon m_icon;
  DialogBaseUnits m_baseUnits;
  QPushButton* m_programButton = nullptr;  // IDOK
  CLogView* m_logView = nullptr;           // IDC_LOG
  QTextEdit* m_instructions = nullptr;     // IDC_INSTRUCTIONS
  // Where the focus was when the last run began, and where the run put it.
  QPointer<QWidget> m_focusBeforeRun;
  QPointer<QWidget> m_focusDuringRun;
};
