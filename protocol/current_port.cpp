// The current port: the one channel the worker works with, and its close.
#include "protocol/current_port.h"

int g_currentPortNumber = 0;
std::atomic<SerialChannel*> g_currentPort{nullptr};

bool CloseCurrentPort() {
  SerialChannel* channel = g_currentPort.load(std::memory_order_acquire);
  if (channel == nullptr) return false;
  SerialClose(channel);
  g_currentPort.store(nullptr, std::memory_order_release);
  return true;
}
