#!/usr/bin/env bash
# The window's Windows test program under wine, on a virtual X display of its
# own:
#   wine_xvfb.sh WINE_RUN WINEPREFIX window_test.exe [ARGS...]
# Qt's Windows platform draws through wine's X11 driver, so the program needs
# an X server; xvfb-run -a takes the first free display number, so runs in
# parallel never share one. The screen is a common notebook's.
#
# WINEPREFIX is this program's alone, and its wine session lasts one run: a
# session keeps the display its first window opened on, so one shared with the
# console tests, or left over from an earlier run, would point at an X server
# that is not this run's.
set -euo pipefail
WINE_RUN="$1" PREFIX="$2"
shift 2
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver64)"
end_session() {
  if [ -d "$PREFIX" ]; then WINEPREFIX="$PREFIX" "$WINESERVER" -k >/dev/null 2>&1 || true; fi
}
end_session
trap end_session EXIT

# Settings of the prefix, made before the run:
# - The window asks for Windows' own Segoe UI and Consolas, which wine lacks;
#   without them it draws everything in a serif face, inputs included. Wine
#   answers for them with the DejaVu faces (the Linux build's, which wine
#   finds through fontconfig), so the run draws and measures as a notebook.
# - A program that crashes with a display at hand would wait for a click on
#   wine's crash dialog until the test times out; the trace goes to the
#   output instead.
# - No window manager runs on the virtual display: wine draws the windows'
#   frames itself, as Windows does, rather than wait on every window it
#   hides for a manager that never answers (2 s each).
settings="$(mktemp --suffix=.reg)"
printf '%s\r\n' 'REGEDIT4' '' \
  '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
  '"Consolas"="DejaVu Sans Mono"' '"Segoe UI"="DejaVu Sans"' '' \
  '[HKEY_CURRENT_USER\Software\Wine\WineDbg]' '"ShowCrashDialog"=dword:00000000' '' \
  '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' '"Managed"="N"' '' >"$settings"
"$WINE_RUN" "$PREFIX" reg import "$settings" >/dev/null 2>&1 ||
  echo "wine_xvfb.sh: the prefix's settings could not be made" >&2
rm -f "$settings"
end_session  # the program's session starts on the display

# The Windows platform plugin, the one linked into the program: a platform
# named in the environment (offscreen, from a Linux shell) would not exist.
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1366x768x24" "$WINE_RUN" "$PREFIX" "$@"
