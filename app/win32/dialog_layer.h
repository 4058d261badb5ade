// A small layer over plain Win32 dialogs: the application object, a modal
// dialog from a template with its handlers as virtual functions, controls
// bound to members, and the few window calls the updater window makes.
// Just what that window needs; no message routing beyond it.
#pragma once

#include <windows.h>

// A window reached through its handle; the handle is not owned.
class CWnd {
 public:
  HWND m_hWnd = nullptr;

  BOOL EnableWindow(BOOL enable = TRUE) const { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
  void SetWindowText(const char* text) const { ::SetWindowTextA(m_hWnd, text); }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
  }
  HICON SetIcon(HICON icon, BOOL big) const {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
  }
};

class CButton : public CWnd {};
class CEdit : public CWnd {};

// What DoDataExchange is handed: the dialog whose controls it binds.
struct DataExchange {
  HWND dialog = nullptr;
  bool bound = true;  // false once a control was missing from the template
};

// Binds the dialog's control `id` to `control`.
void DDX_Control(DataExchange* exchange, int id, CWnd& control);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog, centred over its owner or on the screen, until
  // EndDialog; returns its result, or -1 if the template could not be made
  // into a window.
  INT_PTR DoModal();

  void EndDialog(int result) const { ::EndDialog(m_hWnd, result); }

  // Handlers, called on the window's thread.
  virtual void DoDataExchange(DataExchange* exchange);
  // Binds the controls; TRUE lets the dialog put the focus on its first one.
  virtual BOOL OnInitDialog();
  virtual void OnOK();      // IDOK and the Enter key; ends the dialog
  virtual void OnCancel();  // IDCANCEL, the Esc key and closing; ends the dialog
  // Any other command; TRUE if handled.
  virtual BOOL OnCommand(UINT id);
  virtual void OnActivate(UINT state);  // WM_ACTIVATE's state; the focus is the dialog manager's
  // WM_DPICHANGED: the window moved to a monitor of another scaling, `dpi`
  // the new one and `suggested` the window's new place; TRUE if handled.
  virtual BOOL OnDpiChanged(int dpi, const RECT& suggested);
  virtual void OnSysColorChange() {}  // WM_SYSCOLORCHANGE: the system's colours changed
  virtual void OnPaint();             // default painting
  virtual HCURSOR OnQueryDragIcon();  // none: the system's default
  virtual void OnDestroy();

 protected:
  // The instance holding the resources (the program's own module).
  static HINSTANCE ResourceInstance();

 private:
  static INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

  UINT m_templateId;
  CWnd* m_pParentWnd;
};

// The application object. The program has exactly one, a global that exists
// before the entry point; WinMain hands control to it.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp() = default;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Shows the program's window. FALSE ends the program when it returns.
  virtual BOOL InitInstance() = 0;

  // The program's one application object.
  static CWinApp* Current();

  HINSTANCE m_hInstance = nullptr;
  CWnd* m_pMainWnd = nullptr;
};
