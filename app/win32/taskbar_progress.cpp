// The taskbar button's progress (ITaskbarList3) and the flash at the end
// (FlashWindowEx).
#include "taskbar_progress.h"

#include <shobjidl.h>

namespace {

// Shows a run on the taskbar button through one ITaskbarList3, which the first successful Begin
// creates and later runs reuse. Progress does nothing without that object, while End can still
// flash the window. COM belongs to the thread that called Begin, so the destructor must run on
// that thread too.
constexpr ULONGLONG kFull = 1000;  // the button's progress in thousandths
constexpr UINT kFlashes = 3;

}  // namespace

CTaskbarProgress::~CTaskbarProgress() {
  // Released first, because CoUninitialize may unload the object's code.
  if (m_taskbar != nullptr) m_taskbar->Release();
  if (m_comStarted) CoUninitialize();
}

bool CTaskbarProgress::Begin(HWND window) {
  if (m_taskbar == nullptr) {
    // S_FALSE also counts as success and needs its own CoUninitialize; a thread already in another
    // apartment mode fails here, yet creation is still tried.
    if (!m_comStarted) m_comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    void* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3, &taskbar)))
      return false;
    m_taskbar = static_cast<ITaskbarList3*>(taskbar);
    if (FAILED(m_taskbar->HrInit())) {
      m_taskbar->Release();
      m_taskbar = nullptr;
      return false;
    }
  }
  return SUCCEEDED(m_taskbar->SetProgressState(window, TBPF_NORMAL)) &&
         SUCCEEDED(m_taskbar->SetProgressValue(window, 0, kFull));
}

bool CTaskbarProgress::Progress(HWND window, std::size_t done, std::size_t total) {
  if (m_taskbar == nullptr || total == 0) return false;
  // Multiplied before dividing, so 3 of 8 bytes give 375 instead of 0.
  return SUCCEEDED(m_taskbar->SetProgressValue(window, static_cast<ULONGLONG>(done) * kFull / total, kFull));
}

bool CTaskbarProgress::End(HWND window, bool failed) {
  if (m_taskbar != nullptr) {
    if (failed) {
      m_taskbar->SetProgressValue(window, kFull, kFull);
      m_taskbar->SetProgressState(window, TBPF_ERROR);
    } else {
      m_taskbar->SetProgressState(window, TBPF_NOPROGRESS);
    }
  }
  if (GetForegroundWindow() == window) return false;
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;  // until the window comes to the front
  flash.uCount = kFlashes;
  FlashWindowEx(&flash);
  return true;
}
