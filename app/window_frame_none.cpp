// The dialog's frame where no X11 headers were found at build time: the
// window flags alone describe it.
#include "app/window_frame.h"

void RestrictWindowFrame(QWidget*) {}
