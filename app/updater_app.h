// The application object: one for the program's lifetime; shows the dialog.
#pragma once

#include <QApplication>
#include <string>
#include <vector>

class CUpdaterDlg;

class CUpdaterApp : public QApplication {
  Q_OBJECT

 public:
  // The toolkit is given the program's name and `toolkit`, the arguments the
  // updater does not know (Qt's own: -style NAME, -platform NAME); it takes
  // out those it knows.
  explicit CUpdaterApp(const std::vector<std::string>& toolkit = {});

  // The arguments the toolkit did not take either.
  std::vector<std::string> UnknownArguments() const;

  // Runs the dialog modally; false when it returns, so the application ends.
  bool InitInstance();

  CUpdaterDlg* m_pMainWnd = nullptr;

 private:
  explicit CUpdaterApp(int& argc);
};
