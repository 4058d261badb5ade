// The application object: names the program for the desktop and runs the
// updater dialog until it is closed.
#include "app/updater_app.h"

#include "app/updater_dlg.h"
#include "varnok_settings.h"

namespace {

// The toolkit keeps references to these for the application's lifetime;
// written by nobody, read by the toolkit on the window's thread.
char g_programName[] = "varnok-updater";
int g_argc = 1;
char* g_argv[] = {g_programName, nullptr};

}  // namespace

CUpdaterApp::CUpdaterApp() : QApplication(g_argc, g_argv) {
  setApplicationName(QStringLiteral("Varnok Firmware Updater"));
  setApplicationVersion(QLatin1String(kUpdaterVersion));
  setOrganizationName(QStringLiteral("Morvane Electronics Corp."));
  setDesktopFileName(QLatin1String(kDesktopAppId));
}

bool CUpdaterApp::InitInstance() {
  CUpdaterDlg dialog;
  m_pMainWnd = &dialog;
  dialog.exec();
  m_pMainWnd = nullptr;
  return false;
}
