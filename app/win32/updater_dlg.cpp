// The updater window's handlers: binding, the instructions, the log view,
// starting the worker, and the minimised icon.
#include "updater_dlg.h"

#include <atomic>
#include <cstdint>

#include "app/run_state.h"
#include "app/scan_hints.h"
#include "app/window_run.h"
#include "app/window_text.h"
#include "log/log.h"
#include "log/run_log.h"
#include "device_picture.h"
#include "dpi_layout.h"
#include "log_menu.h"
#include "log_view.h"
#include "update/firmware_update.h"
#include "update/update_worker.h"

namespace {

// The dialog, for the worker to tell when it ends. Written by the window's
// thread before the worker starts and when the dialog goes; read by the worker.
std::atomic<HWND> g_programDialog{nullptr};

// The worker's finished event. The window's thread enables the button, so a
// press there cannot fall between the test and the enabling. The worker waits
// for it (the window's thread never waits for the worker), so the button is
// usable before the worker's last line.
void EnableProgramButton(WorkerOutcome, const char*, const VerifyOutcome*) {
  if (const HWND dialog = g_programDialog.load(std::memory_order_acquire))
    SendMessageA(dialog, WM_COMMAND, CUpdaterDlg::kWorkerEndedCommand, 0);
}

void TellRunFinished(WorkerOutcome) {
  if (const HWND dialog = g_programDialog.load(std::memory_order_acquire))
    PostMessageA(dialog, WM_COMMAND, CUpdaterDlg::kRunFinishedCommand, 0);
}

DWORD WINAPI WorkerThread(LPVOID) {
  return static_cast<DWORD>(WindowRunBody("varnok-updater.exe, the updater window", TellRunFinished));
}

// The worker's progress event. Posted, not waited for; the window reads the
// latest figures when it gets to it.
void WindowProgress(std::size_t done, std::size_t total) {
  RunStateProgress(done, total);
  if (const HWND dialog = g_programDialog.load(std::memory_order_acquire))
    PostMessageA(dialog, WM_COMMAND, CUpdaterDlg::kProgressCommand, 0);
}

// A failed open says nothing on the program's streams, which a desktop user
// never sees; the scan's hints are built from it.
const WorkerEvents kWindowEvents{WindowReceiverFound, WindowProgress, ScanHintsOpenFailure, EnableProgramButton};

// The log goes to the run's file as well as to the view.
void WindowLogSink(const char* text, std::size_t length) {
  RunLogWrite(text, length);
  LogViewSink(text, length);
}

// The picture the control shows, window's thread only.
HBITMAP g_picture = nullptr;

// The template's picture control: a static with SS_BITMAP, of no ID of its own.
HWND PictureControl(HWND dialog) {
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) return child;
  }
  return nullptr;
}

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
  TakeOverDpiScaling(m_hWnd);
  m_instructions.SetWindowText(InstructionsText().c_str());
  ShowForDpi(WindowDpi(m_hWnd));
  InstallLogMenu(m_logView.m_hWnd);
  g_logView.store(m_logView.m_hWnd, std::memory_order_release);
  SetLogSink(WindowLogSink);
  return TRUE;
}

void CUpdaterDlg::OnOK() {
  g_programDialog.store(m_hWnd, std::memory_order_release);
  // Marked before the worker can run, so its own clearing comes later.
  SetWorkerEvents(&kWindowEvents);
  if (WindowRunClaim()) {
    const HANDLE worker = CreateThread(nullptr, 0, WorkerThread, nullptr, 0, nullptr);
    if (worker == nullptr) {
      WindowRunNotStarted();
      return;
    }
    CloseHandle(worker);  // nobody waits for the worker
    // A disabled button keeps the focus and the keyboard goes dead; the
    // focus goes to the log instead, where Enter starts nothing and Esc
    // still closes, and not to "Close", where the next Enter would end the
    // program mid-update.
    m_focusBeforeRun = GetFocus();
    if (m_focusBeforeRun == m_programButton.m_hWnd) MoveFocus(m_logView.m_hWnd);
    m_focusDuringRun = GetFocus();
    m_taskbar.Begin(m_hWnd);
  }
  m_programButton.EnableWindow(FALSE);
}

// The dialog manager's move, so the default button follows the focus; an
// edit control it would select whole is left with its caret at the end.
void CUpdaterDlg::MoveFocus(HWND control) const {
  SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
  if (control == m_logView.m_hWnd) {
    const LRESULT end = ::SendMessageA(control, WM_GETTEXTLENGTH, 0, 0);
    ::SendMessageA(control, EM_SETSEL, static_cast<WPARAM>(end), end);
  }
}

// The program ends once the dialog has: a worker still running ends with it,
// and the run's file says how far it had come.
void CUpdaterDlg::OnCancel() {
  if (WorkerThreadAlive()) EndClosedRun();
  CDialog::OnCancel();
}

BOOL CUpdaterDlg::OnCommand(UINT id) {
  if (id == kLogPendingCommand) {
    ApplyPendingLog();
    return TRUE;
  }
  if (id == kProgressCommand) {
    std::size_t done = 0, total = 0;
    RunStateBytes(done, total);
    m_taskbar.Progress(m_hWnd, done, total);
    return TRUE;
  }
  if (id == kRunFinishedCommand) {
    // The final line is in the log by now: a screen reader is told of it.
    NotifyWinEvent(EVENT_SYSTEM_ALERT, m_logView.m_hWnd, OBJID_CLIENT, CHILDID_SELF);
    m_taskbar.End(m_hWnd, LastWorkerOutcome() == WorkerOutcome::kFailed);
    return TRUE;
  }
  if (id == kRestoreFocusCommand) {
    if (m_focusRestorePending) RestoreFocusAfterRun();
    return TRUE;
  }
  if (id != kWorkerEndedCommand) return CDialog::OnCommand(id);
  // A press may have started the next worker meanwhile; its button stays
  // disabled until that one ends.
  if (g_workerThread.load()) return TRUE;
  m_programButton.EnableWindow(TRUE);
  // An inactive dialog gets its focus back when it is activated again: the
  // dialog manager first restores the last focus it saw, then this follows.
  m_focusRestorePending = true;
  if (GetActiveWindow() == m_hWnd) RestoreFocusAfterRun();
  return TRUE;
}

// The focus goes back to where it was when the run began, unless the user
// has moved it since.
void CUpdaterDlg::RestoreFocusAfterRun() {
  m_focusRestorePending = false;
  const HWND focus = GetFocus();
  if (focus != m_focusDuringRun) return;
  HWND back = m_focusBeforeRun;
  if (back == nullptr || !IsWindow(back) || !::IsWindowEnabled(back)) back = m_programButton.m_hWnd;
  if (back != focus) MoveFocus(back);
}

void CUpdaterDlg::OnActivate(UINT state) {
  if (state != WA_INACTIVE && m_focusRestorePending) PostMessageA(m_hWnd, WM_COMMAND, kRestoreFocusCommand, 0);
}

// The icons and the picture made for `dpi`; the ones before are released.
void CUpdaterDlg::ShowForDpi(int dpi) {
  const HICON big = IconForDpi(ResourceInstance(), IDR_MAINFRAME, false, dpi);
  const HICON small = IconForDpi(ResourceInstance(), IDR_MAINFRAME, true, dpi);
  SetIcon(big != nullptr ? big : m_hIcon, TRUE);
  SetIcon(small != nullptr ? small : m_hIcon, FALSE);
  if (m_bigIcon != nullptr) DestroyIcon(m_bigIcon);
  if (m_smallIcon != nullptr) DestroyIcon(m_smallIcon);
  m_bigIcon = big;
  m_smallIcon = small;
  m_pictureDpi = dpi;
  ShowPicture();
}

// The picture for the window's DPI on the dialog's face colour, which
// differs between systems and themes; the one before is released.
void CUpdaterDlg::ShowPicture() {
  const HWND picture = PictureControl(m_hWnd);
  if (picture == nullptr) return;
  if (const HBITMAP onFace = DevicePictureOn(ResourceInstance(), m_pictureDpi, GetSysColor(COLOR_3DFACE))) {
    const auto loaded = reinterpret_cast<HBITMAP>(
        SendMessageW(picture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(onFace)));
    if (loaded != nullptr && loaded != onFace && loaded != g_picture) DeleteObject(loaded);
    if (g_picture != nullptr && g_picture != onFace) DeleteObject(g_picture);
    g_picture = onFace;
  }
}

// Other system colours (a dark or high-contrast theme chosen while the
// window is open): the picture is laid on the new face colour.
void CUpdaterDlg::OnSysColorChange() { ShowPicture(); }

BOOL CUpdaterDlg::OnDpiChanged(int dpi, const RECT& suggested) {
  const HFONT font = LayOutForDpi(m_hWnd, ResourceInstance(), IDD, dpi, suggested);
  if (font == nullptr) return FALSE;  // the system's own scaling, where it has one
  if (m_dpiFont != nullptr) DeleteObject(m_dpiFont);
  m_dpiFont = font;
  // After the layout: the picture's control takes the new picture's size.
  ShowForDpi(dpi);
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
  // A static control does not delete the picture it was given.
  if (g_picture != nullptr) {
    if (const HWND picture = PictureControl(m_hWnd)) SendMessageW(picture, STM_SETIMAGE, IMAGE_BITMAP, 0);
    DeleteObject(g_picture);
    g_picture = nullptr;
  }
  // The icons go with the window, which no longer shows them.
  SetIcon(nullptr, TRUE);
  SetIcon(nullptr, FALSE);
  for (HICON* icon : {&m_bigIcon, &m_smallIcon})
    if (*icon != nullptr) {
      DestroyIcon(*icon);
      *icon = nullptr;
    }
  CDialog::OnDestroy();
}
