// Control and resource identifiers of the updater window, shared by both
// windows (the Qt dialog's template and the Windows resource script) and
// their tests.
#pragma once

#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#define IDD_UPDATER_DIALOG 102
#define IDR_MAINFRAME 128           // window icon: 32 x 32 and 16 x 16, 16 colours
#define IDB_DEVICE_PICTURE 129      // picture of the receiver: 120 x 72, 32 bits with alpha
#define IDB_DEVICE_PICTURE_150 130  // the same at 150 %: 180 x 108
#define IDB_DEVICE_PICTURE_200 131  // and at 200 %: 240 x 144
#define IDC_INSTRUCTIONS 1000
#define IDC_LOG 1001
