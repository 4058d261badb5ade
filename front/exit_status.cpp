// The order of the exit statuses.
#include "front/exit_status.h"

namespace {

// A failed update may leave a receiver half written, so it ranks over one
// that could not be opened, which needs the user's rights (no permission) or
// only another try (busy).
int Rank(int status) {
  switch (status) {
    case kExitUpdated: return 0;
    case kExitNotFound: return 1;
    case kExitBusy: return 2;
    case kExitNoPermission: return 3;
    case kExitFailed: return 4;
    default: return 5 + status;
  }
}

}  // namespace

int WorseStatus(int a, int b) { return Rank(b) > Rank(a) ? b : a; }
