// varnok-updater: the updater window. Reads no settings and no command line.
#include "app/updater_app.h"
#include "link/standard_streams.h"

int main() {
  OpenStandardStreams();
  CUpdaterApp app;
  app.InitInstance();
  return 0;
}
