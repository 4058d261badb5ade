// The updater on Windows: the application object and the program's entry.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/simulation.h"
#include "dialog_layer.h"
#include "updater_dlg.h"
#include "front/exit_status.h"
#include "link/standard_streams.h"

class CUpdaterApp : public CWinApp {
 public:
  // Shows the dialog modally; FALSE when it returns, so the program ends.
  BOOL InitInstance() override {
    CUpdaterDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
  }
};

CUpdaterApp theApp;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  OpenStandardStreams();
  // The options, as on Linux: the window against the simulated receiver,
  // the usage and the version; there is no toolkit to take any other.
  bool simulate = false;
  std::vector<std::string> args = ProgramArguments(__argc, __argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  std::vector<std::string> unknown;
  switch (ParseWindowArguments(static_cast<int>(pointers.size()), pointers.data(), simulate, unknown)) {
    case WindowCommand::kHelp: std::fputs(WindowUsageText().c_str(), stdout); ExitProcess(0);
    case WindowCommand::kVersion: std::fputs(WindowVersionText().c_str(), stdout); ExitProcess(0);
    case WindowCommand::kRun: break;
  }
  if (!unknown.empty()) {
    RefuseWindowArguments(unknown);
    ExitProcess(kExitUsage);
  }
  if (simulate && !SimulationStart()) ExitProcess(kExitFailed);
  CWinApp* app = CWinApp::Current();
  app->m_hInstance = instance;
  app->InitInstance();
  // Ends a worker that is still scanning or updating at once, as closing the
  // window promises; the port goes with the process.
  ExitProcess(0);
}
