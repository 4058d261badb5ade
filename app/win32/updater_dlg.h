// The updater window on Windows: dialog template 102 with the program
// button, the instructions and the log view.
#pragma once

#include "dialog_layer.h"
#include "taskbar_progress.h"
#include "app/resource.h"

class CUpdaterDlg : public CDialog {
 public:
  enum { IDD = IDD_UPDATER_DIALOG };
  // A command of the dialog's own, not of a control.
  static constexpr UINT kWorkerEndedCommand = 0x8001;
  static constexpr UINT kRestoreFocusCommand = 0x8003;  // posted to itself on activation
  static constexpr UINT kProgressCommand = 0x8004;      // the worker's progress, posted
  static constexpr UINT kRunFinishedCommand = 0x8005;   // the run's last line logged, posted

  // Loads the window icon (resource 128).
  explicit CUpdaterDlg(CWnd* parent = nullptr);
  // The font made for a DPI change outlives the controls that used it.
  ~CUpdaterDlg() override {
    if (m_dpiFont != nullptr) DeleteObject(m_dpiFont);
  }

  void DoDataExchange(DataExchange* exchange) override;
  BOOL OnInitDialog() override;
  // "Find and Program Varnok", and Enter where no push button has the
  // focus: starts the worker; the dialog stays.
  void OnOK() override;
  // "Close" and Esc: ends the dialog, also while a worker runs; that run's
  // file then ends with a line saying so.
  void OnCancel() override;
  // kWorkerEndedCommand: the worker's end, sent by the worker;
  // kLogPendingCommand: log text queued for the view (log_view.h).
  BOOL OnCommand(UINT id) override;
  // Activation: a focus left to restore after a run is restored now.
  void OnActivate(UINT state) override;
  // A move to a monitor of another scaling: the layout, fonts, picture and
  // icons for the new DPI, the window where the system suggests.
  BOOL OnDpiChanged(int dpi, const RECT& suggested) override;
  // New system colours: the picture on the new face colour.
  void OnSysColorChange() override;
  void OnPaint() override;
  HCURSOR OnQueryDragIcon() override;
  void OnDestroy() override;

 protected:
  void MoveFocus(HWND control) const;
  void RestoreFocusAfterRun();
  void ShowForDpi(int dpi);
  void ShowPicture();

  HICON m_hIcon;
  // The icons and the font made for the window's DPI, the window's own.
  HICON m_bigIcon = nullptr;
  HICON m_smallIcon = nullptr;
  HFONT m_dpiFont = nullptr;  // none until a DPI change: the dialog manager's font till then
  int m_pictureDpi = 96;      // the DPI the picture was made for
  CButton m_programButton;
  CEdit m_logView;
  CEdit m_instructions;
  // Where the focus was when the last run began, and where the run put it.
  HWND m_focusBeforeRun = nullptr;
  HWND m_focusDuringRun = nullptr;
  bool m_focusRestorePending = false;  // the run ended while the dialog was inactive
  CTaskbarProgress m_taskbar;
};
