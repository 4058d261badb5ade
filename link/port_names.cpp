// The port table in force: the platform's, or one a test put in its place.
#include "link/port_names.h"

#include <atomic>

namespace {

// Written by a test before a worker runs; read by the worker's opens and the
// port listing. A sequentially consistent atomic: a table set while a worker
// runs is seen from its next open on.
std::atomic<PortNameTable> g_portNameTable{nullptr};

}  // namespace

void SetPortNameTable(PortNameTable table) { g_portNameTable.store(table); }

bool PlatformPortTableInForce() { return g_portNameTable.load() == nullptr; }

bool PortName(int number, char* name, std::size_t size) {
  const PortNameTable table = g_portNameTable.load();
  return table != nullptr ? table(number, name, size) : PlatformPortName(number, name, size);
}
