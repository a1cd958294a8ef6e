#!/usr/bin/env bash
# The window's Windows test program under wine, on a virtual X display of its
# own:
#   wine_xvfb.sh WINE_RUN WINEPREFIX window_test.exe [ARGS...]
# Qt's Windows platform draws through wine's X11 driver, so the program needs
# an X server; xvfb-run -a takes the first free display number, so runs in
# parallel never share one. The screen is a common notebook's.
set -euo pipefail
WINE_RUN="$1" PREFIX="$2"
shift 2

# Two settings of the prefix, made before the run:
# - The window asks for Windows' own Segoe UI and Consolas, which wine lacks;
#   without them it draws everything in a serif face, inputs included. Wine
#   answers for them with the DejaVu faces (the Linux build's, which wine
#   finds through fontconfig), so the run draws and measures as a notebook.
# - A program that crashes with a display at hand would wait for a click on
#   wine's crash dialog until the test times out; the trace goes to the
#   output instead.
settings="$(mktemp --suffix=.reg)"
printf '%s\r\n' 'REGEDIT4' '' \
  '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
  '"Consolas"="DejaVu Sans Mono"' '"Segoe UI"="DejaVu Sans"' '' \
  '[HKEY_CURRENT_USER\Software\Wine\WineDbg]' '"ShowCrashDialog"=dword:00000000' '' >"$settings"
"$WINE_RUN" "$PREFIX" reg import "$settings" >/dev/null 2>&1 ||
  echo "wine_xvfb.sh: the prefix's font and crash-dialog settings could not be made" >&2
rm -f "$settings"

# The Windows platform plugin, the one linked into the program: a platform
# named in the environment (offscreen, from a Linux shell) would not exist.
unset QT_QPA_PLATFORM
exec xvfb-run -a -s "-screen 0 1366x768x24" "$WINE_RUN" "$PREFIX" "$@"
