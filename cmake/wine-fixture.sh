#!/bin/sh
# start: create the test prefix (once) and keep one wineserver alive for the whole run;
# stop: end it. Without -p every test would pay for a server start.
set -e
: "${WINEPREFIX:?WINEPREFIX must be set}"
export WINEDEBUG=-all
server=wineserver
command -v wineserver >/dev/null 2>&1 || server=/usr/lib/wine/wineserver
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted run would make -p fail: end it first.
    "$server" -k 2>/dev/null || true
    # CTest waits for every process holding its output pipes: detach the daemons.
    "$server" -p </dev/null >/dev/null 2>&1
    "$(dirname "$0")/wine-run.sh" wineboot -i </dev/null >/dev/null 2>&1 || true
    # Wait until the prefix's desktop is up: wineboot may return before it is, and a
    # program's tray would then wait seconds for it under load.
    "$(dirname "$0")/wine-run.sh" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
    test -d "$WINEPREFIX/drive_c/windows/system32"
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
