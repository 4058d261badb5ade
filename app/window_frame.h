// The dialog's frame as the window system draws it: a caption with no close
// box, no minimise or maximise box and no window menu.
#pragma once

class QWidget;

// Call after the native window exists and before it is first shown. Does
// nothing where the window system offers no such request.
void RestrictWindowFrame(QWidget* window);
