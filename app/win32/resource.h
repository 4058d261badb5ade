// Resource identifiers of the updater's Windows executable, shared by the
// resource script and the code.
#pragma once

#define IDD_UPDATER_DIALOG 102
#define IDR_MAINFRAME 128       // window icon: 32 x 32 and 16 x 16, 16 colours
#define IDB_DEVICE_PICTURE 129  // picture of the receiver: 120 x 72, 24 bits per pixel
#define IDC_INSTRUCTIONS 1000
#define IDC_LOG 1001

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
