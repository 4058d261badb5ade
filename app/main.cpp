// varnok-updater: the updater window. Reads no settings and no command line.
#include "app/updater_app.h"

int main() {
  CUpdaterApp app;
  app.InitInstance();
  return 0;
}
