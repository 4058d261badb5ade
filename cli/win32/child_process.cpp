// Children on Windows: CreateProcess of this same executable in a process
// group of its own, sharing the console, its output in one pipe. Ctrl-C at
// the console reaches no new group; the station passes it on as Ctrl-Break,
// which the child takes as an interruption.
#include "cli/child_process.h"

#include <windows.h>
#include <psapi.h>

#include <mutex>

#include "log/win32/wide_text.h"

struct ChildProcess {
  HANDLE process = nullptr;
  DWORD id = 0;
  HANDLE output = nullptr;
  std::mutex lock;
  bool reaped = false;
};

namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted, with backslashes doubled only before a quote.
void AppendQuoted(std::string& line, const std::string& arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

double Seconds(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart) / 1e7;  // 100 ns units
}

}  // namespace

std::string OwnExecutable() {
  // Wide, and as long as Windows makes it: the program may lie in a folder
  // of the user's, named in any script.
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  return Utf8FromWide(path);
}

ChildProcess* ChildStart(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    error = SystemErrorText(GetLastError());
    return nullptr;
  }
  // Only the write end goes to the child. Children are started from one
  // thread, so no other child can inherit this one's end meanwhile.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input =
      CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  std::string line;
  AppendQuoted(line, program);
  for (const std::string& arg : args) AppendQuoted(line, arg);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION info{};
  std::wstring wideLine = WideFromUtf8(line);
  const BOOL started = CreateProcessW(WideFromUtf8(program).c_str(), wideLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
  const DWORD code = GetLastError();
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    error = SystemErrorText(code);
    return nullptr;
  }
  CloseHandle(info.hThread);
  auto* child = new ChildProcess;
  child->process = info.hProcess;
  child->id = info.dwProcessId;
  child->output = readEnd;
  return child;
}

std::size_t ChildRead(ChildProcess* child, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(child->output, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
}

void ChildInterrupt(ChildProcess* child, int) {
  std::lock_guard<std::mutex> hold(child->lock);
  // The process handle is held until the release, so the group number is
  // still this child's.
  if (!child->reaped) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->id);
}

long OwnPeakRssKib() {
  PROCESS_MEMORY_COUNTERS memory{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) return 0;
  return static_cast<long>(memory.PeakWorkingSetSize / 1024);
}

int ChildWait(ChildProcess* child, ChildUsage& usage) {
  WaitForSingleObject(child->process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child->process, &code);
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(child->process, &created, &exited, &kernel, &user))
    usage.cpuSeconds = Seconds(kernel) + Seconds(user);
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(child->process, &memory, sizeof memory))
    usage.maxRssKib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  {
    std::lock_guard<std::mutex> hold(child->lock);
    child->reaped = true;
  }
  return static_cast<int>(code);
}

void ChildRelease(ChildProcess* child) {
  if (child == nullptr) return;
  CloseHandle(child->process);
  CloseHandle(child->output);
  delete child;
}
