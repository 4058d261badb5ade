// A console front end for the Windows build's end-to-end test: runs the
// worker's scan of COM0 to COM59 and writes the log, byte for byte, to
// standard output. Exit code 0 only for "Update successful".
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "log/log.h"
#include "protocol/port_open.h"
#include "update/update_worker.h"

namespace {

void PrintLog(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

// Ports that cannot be opened go to standard error, apart from the transcript.
void PrintOpenFailure(const PortOpenFailure& failure) {
  std::fprintf(stderr, "%s\r\n", OpenFailureLine(failure).c_str());
}

const WorkerEvents kEvents{nullptr, nullptr, PrintOpenFailure, nullptr};

}  // namespace

int main() {
  // The log's own "\r\n" line ends must not become "\r\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  SetLogSink(PrintLog);
  SetWorkerEvents(&kEvents);
  g_workerThread.store(true);
  UpdateWorkerMain();
  return LastWorkerOutcome() == WorkerOutcome::kUpdated ? 0 : 1;
}
