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
# The Windows platform plugin, the one linked into the program: a platform
# named in the environment (offscreen, from a Linux shell) would not exist.
unset QT_QPA_PLATFORM
exec xvfb-run -a -s "-screen 0 1366x768x24" "$WINE_RUN" "$PREFIX" "$@"
