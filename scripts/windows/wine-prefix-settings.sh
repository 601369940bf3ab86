#!/usr/bin/env bash
# Settings of the Wine prefixes the Windows tests run in (WINEPREFIX, made by wineboot --init):
#   - no visual theme: Wine 8's theme engine (uxtheme with its default "light" theme) now and then
#     draws a themed part of Qt's windowsvista style (a line edit's or a group box's frame) as a
#     strip millions of pixels wide, one pixel at a time, and the window's thread stays in it for
#     minutes. Without a theme, the style draws the classic look itself. Windows' own themes are not
#     affected; only Wine's engine is left out;
#   - a crash ends the program instead of opening Wine's crash window, which would wait on a
#     virtual display for a click nobody gives.
set -euo pipefail
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' /v ThemeActive \
  /t REG_SZ /d 0 /f >/dev/null
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wineserver --wait
