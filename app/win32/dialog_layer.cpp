// The dialog layer: the dialog procedure that calls the handlers, control
// binding, and the one application object.
#include "dialog_layer.h"

namespace {

// The one application object: set by its constructor before the dialog
// runs, read on the window's thread alone.
CWinApp* g_application = nullptr;

// Dialogs come up centred over their owner, or on the screen's work area.
void CentreWindow(HWND window) {
  RECT area;
  const HWND owner = GetWindow(window, GW_OWNER);
  if (owner == nullptr || !GetWindowRect(owner, &area)) SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT frame;
  GetWindowRect(window, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int x = area.left + (area.right - area.left - width) / 2;
  const int y = area.top + (area.bottom - area.top - height) / 2;
  SetWindowPos(window, nullptr, x > area.left ? x : area.left, y > area.top ? y : area.top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void DDX_Control(DataExchange* exchange, int id, CWnd& control) {
  control.m_hWnd = GetDlgItem(exchange->dialog, id);
  if (control.m_hWnd == nullptr) exchange->bound = false;
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_templateId(templateId), m_pParentWnd(parent) {}

HINSTANCE CDialog::ResourceInstance() { return GetModuleHandleW(nullptr); }

INT_PTR CDialog::DoModal() {
  const HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
  return DialogBoxParamW(ResourceInstance(), MAKEINTRESOURCEW(m_templateId), owner, DialogProcedure,
                         reinterpret_cast<LPARAM>(this));
}

void CDialog::DoDataExchange(DataExchange*) {}

BOOL CDialog::OnInitDialog() {
  DataExchange exchange{m_hWnd};
  DoDataExchange(&exchange);
  return TRUE;
}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(UINT) { return FALSE; }

void CDialog::OnActivate(UINT) {}

void CDialog::OnPaint() {
  PAINTSTRUCT paint;
  BeginPaint(m_hWnd, &paint);
  EndPaint(m_hWnd, &paint);
}

HCURSOR CDialog::OnQueryDragIcon() { return nullptr; }

BOOL CDialog::OnDpiChanged(int, const RECT&) { return FALSE; }

void CDialog::OnDestroy() {}

INT_PTR CALLBACK CDialog::DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
    dialog->m_hWnd = window;
    const BOOL focusFirst = dialog->OnInitDialog();
    CentreWindow(window);
    return focusFirst;
  }
  auto* dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (dialog == nullptr) return FALSE;  // messages before WM_INITDIALOG
  const INT_PTR result = dialog->Dispatch(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    dialog->m_hWnd = nullptr;
  }
  return result;
}

// The dialog's message map. TRUE: handled; for WM_QUERYDRAGICON the handle
// itself is the answer.
INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK: OnOK(); return TRUE;
        case IDCANCEL: OnCancel(); return TRUE;
        default: return OnCommand(LOWORD(wParam));
      }
    case WM_ACTIVATE: OnActivate(LOWORD(wParam)); return FALSE;  // the dialog manager saves and restores the focus
    case WM_DPICHANGED: return OnDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
    case WM_SYSCOLORCHANGE: OnSysColorChange(); return FALSE;  // and the dialog manager's own handling
    case WM_PAINT: OnPaint(); return TRUE;
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_DESTROY: OnDestroy(); return FALSE;
    default: return FALSE;
  }
}

CWinApp::CWinApp() { g_application = this; }

CWinApp* CWinApp::Current() { return g_application; }
