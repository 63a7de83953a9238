#!/bin/sh
# CTest's emulator for the Windows build: runs one .exe under Wine in the test prefix.
: "${WINEPREFIX:?WINEPREFIX must be set by the test}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No winemenubuilder: each server start runs it, and its window makes Wine start an
# explorer for the prefix's default desktop. In the tray tests' prefix that desktop is
# theirs: the two explorers race for it, and it is gone a second after it came.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
if command -v wine64 >/dev/null 2>&1; then exec wine64 "$@"; fi
if [ -x /usr/lib/wine/wine64 ]; then exec /usr/lib/wine/wine64 "$@"; fi
exec wine "$@"
