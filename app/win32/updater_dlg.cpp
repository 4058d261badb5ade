// The updater window's handlers: binding, the instructions, the log view,
// starting the worker, and the minimised icon.
#include "updater_dlg.h"

#include <atomic>

#include "app/window_text.h"
#include "log/log.h"
#include "log_view.h"
#include "update/update_worker.h"

namespace {

// The dialog, for the worker to tell when it ends. Written by the window's
// thread before the worker starts and when the dialog goes; read by the worker.
std::atomic<HWND> g_programDialog{nullptr};

// Installed as g_programButton; runs on the worker. The window's thread
// enables the button, so a press there cannot fall between the test and the
// enabling. The worker waits for it (the window's thread never waits for the
// worker), so the button is usable before the worker's last line.
void EnableProgramButton() {
  if (const HWND dialog = g_programDialog.load(std::memory_order_acquire))
    SendMessageA(dialog, WM_COMMAND, CUpdaterDlg::kWorkerEndedCommand, 0);
}

DWORD WINAPI WorkerThread(LPVOID) { return static_cast<DWORD>(UpdateWorkerMain()); }

}  // namespace

CUpdaterDlg::CUpdaterDlg(CWnd* parent)
    : CDialog(IDD, parent), m_hIcon(LoadIconW(ResourceInstance(), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

void CUpdaterDlg::DoDataExchange(DataExchange* exchange) {
  CDialog::DoDataExchange(exchange);
  DDX_Control(exchange, IDOK, m_programButton);
  DDX_Control(exchange, IDC_LOG, m_logView);
  DDX_Control(exchange, IDC_INSTRUCTIONS, m_instructions);
}

BOOL CUpdaterDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  m_instructions.SetWindowText(InstructionsText().c_str());
  g_logView.store(m_logView.m_hWnd, std::memory_order_release);
  SetLogSink(LogViewSink);
  return TRUE;
}

void CUpdaterDlg::OnOK() {
  g_programDialog.store(m_hWnd, std::memory_order_release);
  g_programButton.store(EnableProgramButton);
  if (!g_workerThread.exchange(true)) {
    // Marked before the worker can run, so its own clearing comes later.
    const HANDLE worker = CreateThread(nullptr, 0, WorkerThread, nullptr, 0, nullptr);
    if (worker == nullptr) {
      g_workerThread.store(false);
      return;
    }
    CloseHandle(worker);  // nobody waits for the worker
  }
  m_programButton.EnableWindow(FALSE);
}

void CUpdaterDlg::OnCancel() { CDialog::OnCancel(); }

BOOL CUpdaterDlg::OnCommand(UINT id) {
  if (id == kLogPendingCommand) {
    ApplyPendingLog();
    return TRUE;
  }
  if (id != kWorkerEndedCommand) return CDialog::OnCommand(id);
  // A press may have started the next worker meanwhile; its button stays
  // disabled until that one ends.
  if (!g_workerThread.load()) m_programButton.EnableWindow(TRUE);
  return TRUE;
}

void CUpdaterDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(m_hWnd, &paint);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(&client);
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, m_hIcon);
  EndPaint(m_hWnd, &paint);
}

HCURSOR CUpdaterDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

// The worker may run on until the process ends: it must find no window.
// No lock is taken here; the sink reads the view once per append.
void CUpdaterDlg::OnDestroy() {
  g_logView.store(nullptr, std::memory_order_release);
  DropPendingLog();
  g_programDialog.store(nullptr, std::memory_order_release);
  CDialog::OnDestroy();
}
