// The simulated receiver as a port of the table.
#include "sim/simulated_port.h"

#include <cstdio>
#include <memory>
#include <string>

#include "link/port_names.h"
#include "link/serial_port.h"

namespace sim {
namespace {

// Main thread only, before a worker starts and after it has ended; the
// worker's opens read g_device through the port table meanwhile, which
// nothing writes while it runs.
std::unique_ptr<SimReceiver> g_receiver;
std::string g_device;
int g_port = -1;

bool SimulatedPortName(int number, char* name, std::size_t size) {
  if (number != g_port) return false;
  const int written = std::snprintf(name, size, "%s", g_device.c_str());
  return written > 0 && static_cast<std::size_t>(written) < size;
}

}  // namespace

SimReceiver* StartSimulatedPort(int port) {
  SimOptions options;
  options.baud = kLineBaud;
  g_receiver = std::make_unique<SimReceiver>(options);
  if (!g_receiver->Start()) {
    g_receiver.reset();
    return nullptr;
  }
  g_device = g_receiver->DevicePath();
  g_port = port;
  SetPortNameTable(SimulatedPortName);
  return g_receiver.get();
}

void StopSimulatedPort() {
  if (!g_receiver) return;
  g_receiver->Stop();
  SetPortNameTable(nullptr);
}

SimReceiver* SimulatedPortReceiver() { return g_receiver.get(); }

void ReleaseSimulatedPort() {
  StopSimulatedPort();
  g_receiver.reset();
}

}  // namespace sim
