// The application object: names the program for the desktop and runs the
// updater dialog until it is closed.
#include "app/updater_app.h"

#include "app/updater_dlg.h"
#include "varnok_settings.h"

namespace {

// The toolkit keeps references to these for the application's lifetime;
// set before it is made, then the toolkit's.
std::vector<std::string> g_args;
std::vector<char*> g_argv;
int g_argc = 0;

int& ToolkitArguments(const std::vector<std::string>& toolkit) {
  g_args = {"varnok-updater"};
  g_args.insert(g_args.end(), toolkit.begin(), toolkit.end());
  g_argv.clear();
  for (std::string& arg : g_args) g_argv.push_back(arg.data());
  g_argv.push_back(nullptr);
  g_argc = static_cast<int>(g_args.size());
  return g_argc;
}

}  // namespace

std::vector<std::string> CUpdaterApp::UnknownArguments() const {
  // The toolkit has taken its own out of g_argv, leaving the rest in order.
  return {g_argv.begin() + 1, g_argv.begin() + g_argc};
}

CUpdaterApp::CUpdaterApp(const std::vector<std::string>& toolkit) : CUpdaterApp(ToolkitArguments(toolkit)) {}

// The arguments are laid out (above) before the toolkit is given them.
CUpdaterApp::CUpdaterApp(int& argc) : QApplication(argc, g_argv.data()) {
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
