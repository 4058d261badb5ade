// The application object: one for the program's lifetime; shows the dialog.
#pragma once

#include <QApplication>

class CUpdaterDlg;

class CUpdaterApp : public QApplication {
  Q_OBJECT

 public:
  // The toolkit is given the program's name and nothing else: the updater
  // takes no command line.
  CUpdaterApp();

  // Runs the dialog modally; false when it returns, so the application ends.
  bool InitInstance();

  CUpdaterDlg* m_pMainWnd = nullptr;
};
