// Standard streams on Windows. A serial port is a handle there, never one of
// the C runtime's descriptors, so a closed standard stream cannot pass its
// text to the port; what is left is the console's code page, and the
// arguments, which arrive as UTF-16.
#include "link/standard_streams.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "log/win32/wide_text.h"

namespace {

UINT g_consoleOutputPage = 0;  // the console's own, put back at exit; main thread only

void RestoreConsolePage() {
  if (g_consoleOutputPage != 0) SetConsoleOutputCP(g_consoleOutputPage);
}

}  // namespace

void OpenStandardStreams() {
  // The program writes UTF-8 (paths with the user's name, the system's
  // words); a console reads it in its own code page unless told.
  const UINT page = GetConsoleOutputCP();
  if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    g_consoleOutputPage = page;
    std::atexit(RestoreConsolePage);
  }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {  // out of memory: the narrow ones are better than none
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 0; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}
