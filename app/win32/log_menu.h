// The Windows log view's context menu: the edit control's own Copy and
// Select All, then "Copy All", "Save Log As..." and "Open Log Folder" (the
// run logs' folder in Explorer).
#pragma once

#include <windows.h>

#include <string>

// Replaces the log edit control's context menu with the window's.
void InstallLogMenu(HWND view);

// "Copy All": the view's whole text onto the clipboard. False if the
// clipboard could not be had.
bool CopyLogToClipboard(HWND view);

// What "Save Log As..." writes once the file is chosen: the view's text as it
// stands, "\r\n" line ends and all, into `file` (UTF-8, of any length).
// Empty on success, else the system's reason.
std::string SaveLogToFile(HWND view, const std::string& file);
