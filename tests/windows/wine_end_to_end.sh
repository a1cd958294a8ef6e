#!/usr/bin/env bash
# The Windows agent and portal simulator under wine, driven over loopback:
#   wine_end_to_end.sh WINE_RUN WINEPREFIX AGENT.exe PORTAL_SIM.exe WORK_DIR VERSION [window]
# "window" when the program carries the desktop window: it is then also opened
# on a virtual X display.
# Every run sets or unsets SSL_CERT_FILE explicitly: under wine, Schannel takes
# any certificate on the system-store path, so the https runs use a CA file.
set -uo pipefail
WINE_RUN="$1" PREFIX="$2" AGENT="$3" SIM="$4" WORK="$5" VERSION="$6" WINDOW="${7:-}"
rm -rf "$WORK"
mkdir -p "$WORK"
failures=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # The window's wine session ends with the run (the shared one ends with the
  # whole Windows test run).
  if [ -d "$PREFIX-window" ]; then
    WINEPREFIX="$PREFIX-window" "$(command -v wineserver || echo /usr/lib/wine/wineserver64)" -k 2>/dev/null
  fi
}
trap cleanup EXIT

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
win() { "$WINE_RUN" "$PREFIX" "$@"; }
# A Unix path as the Windows programs see it (wine maps / to Z:).
winpath() { echo "Z:$1"; }

# Starts a program in the background; its output goes to $WORK/$1.out.
started_pid=""
start() {
  local name="$1"
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  started_pid=$!
  pids+=("$started_pid")
}
# Waits for a line matching a pattern in a program's output; prints it.
await_line() {
  local file="$1" pattern="$2" limit="${3:-60}" i
  for ((i = 0; i < limit * 10; i++)); do
    # Windows programs end their lines with CR LF.
    if grep -m1 -E "$pattern" "$file" 2>/dev/null | tr -d '\r' | grep .; then return 0; fi
    sleep 0.1
  done
  return 1
}
stop() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

agent_get() { curl -s --max-time 30 "http://127.0.0.1:$1$2"; }
agent_post() { curl -s --max-time 30 -X POST "http://127.0.0.1:$1$2" -d "$3"; }

# Waits until the run of the agent on port $1 ends; prints its final state.
await_run_end() {
  local port="$1" state i
  for ((i = 0; i < 240; i++)); do
    state="$(agent_get "$port" /state)"
    if grep -qE '"phase": ?"(done|failed)"' <<<"$state"; then
      echo "$state"
      return 0
    fi
    sleep 0.5
  done
  echo "$state"
  return 1
}

# ---- The command line ----
if win "$AGENT" --help >"$WORK/help.out" 2>&1 && grep -q "Usage: ombrix-agent" "$WORK/help.out"; then
  pass "--help prints the usage"
else
  fail "--help: $(head -c 300 "$WORK/help.out")"
fi
if win "$AGENT" --version >"$WORK/version.out" 2>&1 && grep -qF "Ombrix Agent $VERSION" "$WORK/version.out"; then
  pass "--version"
else
  fail "--version: $(head -c 300 "$WORK/version.out")"
fi

# ---- DLLs planted beside the program are not loaded ----
# Junk files named like system DLLs that Windows does not keep as known DLLs:
# loaded at start, they would end the program before main().
planted="$WORK/planted"
mkdir -p "$planted"
cp "$AGENT" "$planted/ombrix-agent.exe"
# The window's (Qt's) own: dwmapi, netapi32, uxtheme, winmm, wtsapi32, and
# version, which cannot be tried here: wine's own user32 imports it (Windows'
# does not), so wine would load the junk for user32 itself.
for dll in bcrypt crypt32 secur32 iphlpapi userenv dwmapi netapi32 uxtheme winmm wtsapi32; do
  head -c 4096 /dev/urandom >"$planted/$dll.dll"
done
if win "$planted/ombrix-agent.exe" --version >"$WORK/planted.out" 2>&1 && grep -qF "Ombrix Agent $VERSION" "$WORK/planted.out"; then
  pass "junk system-named DLLs beside the program are not loaded"
else
  fail "with junk DLLs beside it the program did not run: $(head -c 300 "$WORK/planted.out")"
fi
# Serving and reaching the portal use the late-loaded DLLs: they come from
# the system, not from the folder.
start planted-agent env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$planted/ombrix-agent.exe" --no-browser --port 0 \
  --portal http://127.0.0.1:9
planted_pid=$started_pid
line="$(await_line "$WORK/planted-agent.out" 'serving on http://127.0.0.1:[0-9]+/' 90)"
planted_port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
if [ -n "$planted_port" ] && agent_get "$planted_port" /state | grep -q '"phase"'; then
  pass "the agent beside junk DLLs serves"
else
  fail "the agent beside junk DLLs does not serve: $(head -c 300 "$WORK/planted-agent.err")"
fi
stop "$planted_pid"

# ---- An argument in letters outside the ANSI code page arrives intact ----
odd_url='http://пример-日本.example/'
LC_ALL=C.UTF-8 "$WINE_RUN" "$PREFIX" "$AGENT" --no-browser --portal "$odd_url" >"$WORK/odd.out" 2>"$WORK/odd.err"
rc=$?
if [ "$rc" -eq 2 ] && tr -d '\r' <"$WORK/odd.err" | grep -qF "$odd_url"; then
  pass "a non-ASCII argument arrives intact"
else
  fail "non-ASCII argument: status $rc, $(head -c 300 "$WORK/odd.err")"
fi

# ---- A forced fault leaves a crash log in TEMP ----
crash_temp="$WORK/crash-temp"
mkdir -p "$crash_temp"
win cmd /c "set TEMP=$(winpath "$crash_temp")&& set OMBRIX_TEST_FAULT=1&& $(winpath "$AGENT") --version" \
  >"$WORK/fault.out" 2>&1
rc=$?
crash_log="$crash_temp/OmbrixAgent-crash.log"
if [ "$rc" -ne 0 ] && grep -q "Fatal fault: Access violation (0xC0000005)" "$crash_log" 2>/dev/null &&
  grep -q "ombrix-agent.exe+0x" "$crash_log"; then
  pass "a forced fault leaves the crash log in TEMP: $(grep -m1 'Fatal fault' "$crash_log")"
else
  fail "forced fault: status $rc, log: $(head -c 400 "$crash_log" 2>/dev/null || echo none)"
fi

# ---- The port clash: a second agent on a taken port says so and ends ----
start first env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$AGENT" --no-browser --port 0 --portal http://127.0.0.1:9
first_pid=$started_pid
line="$(await_line "$WORK/first.out" 'serving on http://127.0.0.1:[0-9]+/' 90)"
port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
if [ -z "$port" ]; then
  fail "the first agent did not start: $(cat "$WORK/first.err" "$WORK/first.out" | head -c 500)"
else
  env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$AGENT" --no-browser --port "$port" \
    --portal http://127.0.0.1:9 >"$WORK/second.out" 2>"$WORK/second.err" &
  second=$!
  pids+=("$second")
  for ((i = 0; i < 300; i++)); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$second" 2>/dev/null; then
    fail "a second agent on port $port kept running (the port was shared)"
  else
    wait "$second"
    rc=$?
    if [ "$rc" -ne 0 ] && grep -q "cannot listen on 127.0.0.1:$port" "$WORK/second.err" &&
      ! grep -q "serving on" "$WORK/second.out"; then
      pass "a second agent on port $port is refused: $(head -n1 "$WORK/second.err")"
    else
      fail "second agent on a taken port: status $rc, $(cat "$WORK/second.err" "$WORK/second.out" | head -c 400)"
    fi
  fi
  # The first one still answers: nothing took its requests away.
  if agent_get "$port" /state | grep -q '"phase"'; then pass "the first agent still serves"; else fail "the first agent stopped serving"; fi
fi
stop "$first_pid"

# ---- An agent restarted right after one ended serves its port ----
start restart1 env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$AGENT" --no-browser --port 0 --portal http://127.0.0.1:9
restart_pid=$started_pid
line="$(await_line "$WORK/restart1.out" 'serving on http://127.0.0.1:[0-9]+/' 90)"
rport="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
if [ -z "$rport" ]; then
  fail "restart: the first agent did not start"
else
  # Connections the agent closed itself, and one still open (no request
  # sent yet) when it ends.
  for _ in 1 2 3 4 5; do agent_get "$rport" /state >/dev/null; done
  (exec 7<>"/dev/tcp/127.0.0.1/$rport" && sleep 3) 2>/dev/null &
  holder=$!
  sleep 0.5
  stop "$restart_pid"
  start restart2 env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$AGENT" --no-browser --port "$rport" \
    --portal http://127.0.0.1:9
  restart2_pid=$started_pid
  if await_line "$WORK/restart2.out" "serving on http://127.0.0.1:$rport/" 90 >/dev/null &&
    agent_get "$rport" /state | grep -q '"phase"'; then
    pass "an agent restarted at once serves port $rport"
  else
    fail "restart on port $rport: $(head -c 400 "$WORK/restart2.err")"
  fi
  stop "$restart2_pid"
  wait "$holder" 2>/dev/null
fi

# ---- The simulator ends with the process that started it ----
# Started by a Windows cmd (a Unix shell is no Windows parent); once cmd is
# killed, the simulator must go too.
start parent env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" cmd /c "$(winpath "$SIM")" --port 0 --exit-with-parent
parent_pid=$started_pid
line="$(await_line "$WORK/parent.out" 'simulator on http://127.0.0.1:[0-9]+' 90)"
sim_port="$(sed -E 's|.*:([0-9]+)$|\1|' <<<"$line")"
if [ -z "$sim_port" ]; then
  fail "the simulator under cmd did not start: $(head -c 300 "$WORK/parent.err")"
else
  if curl -s --max-time 5 "http://127.0.0.1:$sim_port/health" >/dev/null; then
    stop "$parent_pid"
    gone=0
    for ((i = 0; i < 100; i++)); do
      if ! curl -s --max-time 2 "http://127.0.0.1:$sim_port/health" >/dev/null; then gone=1; break; fi
      sleep 0.1
    done
    if [ "$gone" -eq 1 ]; then pass "--exit-with-parent: the simulator ended with its parent"; else fail "--exit-with-parent: the simulator outlived its parent"; fi
  else
    fail "the simulator under cmd does not answer"
  fi
fi

# ---- Simulated pairings ----
# One pairing: the simulator (http, or https with CERT and KEY), then the agent
# with CA (a file, or "" for SSL_CERT_FILE unset) against URL_HOST.
# EXPECT is "done" or "refused".
pairing() {
  local name="$1" cert="$2" key="$3" ca="$4" url_host="$5" expect="$6" code="WINE-$RANDOM"
  local sim_args=(--port 0 --pair-code "$code") scheme=http
  if [ -n "$cert" ]; then sim_args+=(--cert "$(winpath "$cert")" --key "$(winpath "$key")"); scheme=https; fi
  start "$name-sim" env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$SIM" "${sim_args[@]}"
  local sim_pid=$started_pid sim_line sim_port
  sim_line="$(await_line "$WORK/$name-sim.out" "simulator on $scheme://127.0.0.1:[0-9]+" 90)"
  sim_port="$(sed -E 's|.*:([0-9]+)$|\1|' <<<"$sim_line")"
  if [ -z "$sim_port" ]; then
    fail "$name: the portal simulator did not start: $(head -c 400 "$WORK/$name-sim.err")"
    stop "$sim_pid"
    return
  fi
  local env_ca=(env -u SSL_CERT_FILE)
  [ -n "$ca" ] && env_ca=(env SSL_CERT_FILE="$(winpath "$ca")")
  start "$name-agent" "${env_ca[@]}" "$WINE_RUN" "$PREFIX" "$AGENT" --simulate --no-browser --port 0 \
    --portal "$scheme://$url_host:$sim_port"
  local agent_pid=$started_pid line port
  line="$(await_line "$WORK/$name-agent.out" 'serving on http://127.0.0.1:[0-9]+/' 90)"
  port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
  if [ -z "$port" ]; then
    fail "$name: the agent did not start: $(head -c 400 "$WORK/$name-agent.err")"
  else
    agent_post "$port" /connect '{"ip": "192.168.88.1", "user": "admin", "pw": ""}' >"$WORK/$name-connect.json"
    agent_get "$port" /testnet >"$WORK/$name-testnet.json"
    agent_post "$port" /start "{\"pair\": \"$code\"}" >"$WORK/$name-start.json"
    local final
    final="$(await_run_end "$port")"
    echo "$final" >"$WORK/$name-state.json"
    local health
    health="$(agent_get "$port" /state | grep -oE '"server_ok": ?(true|false)')"
    if [ "$expect" = done ]; then
      if grep -qE '"phase": ?"done"' <<<"$final" && grep -q true <<<"$health"; then
        pass "$name: paired and provisioned ($scheme, portal reachable)"
      else
        fail "$name: expected a finished run: start $(cat "$WORK/$name-start.json"); state $(head -c 600 <<<"$final")"
      fi
    else
      # Refused for the certificate, before any request: the simulator never
      # saw a claim.
      if grep -qE '"phase": ?"failed"' <<<"$final" && grep -q false <<<"$health" &&
        grep -qiE '"error": ?"[^"]*(certif|ssl|schannel|trust|issuer|principal|name)' <<<"$final" &&
        ! grep -q "claim" "$WORK/$name-sim.out"; then
        pass "$name: refused ($(grep -oE '"error": ?"[^"]{0,120}' <<<"$final" | head -n1))"
      else
        fail "$name: expected a refusal: health $health; state $(head -c 600 <<<"$final"); simulator saw $(grep -c claim "$WORK/$name-sim.out") claims"
      fi
    fi
  fi
  stop "$agent_pid"
  stop "$sim_pid"
}

# A test CA, a server certificate for DNS:localhost (curl's Schannel verifier
# matches DNS names only), one for another name, and a rogue CA.
pki() {
  local d="$WORK/pki" ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$d"
  for ca in ca rogue; do
    openssl req -x509 "${ec[@]}" -keyout "$d/$ca.key" -out "$d/$ca.pem" -days 2 -subj "/CN=Ombrix wine test $ca" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null || return 1
  done
  for name in localhost other; do
    local san="DNS:localhost"
    [ "$name" = other ] && san="DNS:portal.other.invalid"
    openssl req "${ec[@]}" -keyout "$d/$name.key" -out "$d/$name.csr" -subj "/CN=$name" 2>/dev/null || return 1
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
      "$san" >"$d/$name.ext"
    openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/$name.ext" -out "$d/$name.pem" 2>/dev/null || return 1
  done
}

pairing http "" "" "" 127.0.0.1 done

# ---- The desktop window ----
# Started as an operator starts it (no --no-browser), on a virtual display:
# the window opens, titled and on screen, and the service beside it answers
# GET /state and refuses the rest, naming the window.
window_run() {
  local shot="$WORK/window-screen.png"
  start window-sim env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX" "$SIM" --port 0 --pair-code WINE-0001
  local sim_pid=$started_pid sim_port
  sim_port="$(await_line "$WORK/window-sim.out" 'simulator on http://127.0.0.1:[0-9]+' 90 | sed -E 's|.*:([0-9]+)$|\1|')"
  # A wine prefix of its own: a wine session keeps the display (or none) it
  # started with, and the other runs share theirs without one.
  # The copy beside the junk DLLs: the window loads Qt's DLLs late, from the
  # system.
  start window-agent env -u SSL_CERT_FILE "$WINE_RUN" "$PREFIX-window" "$planted/ombrix-agent.exe" --simulate --port 0 \
    --portal "http://127.0.0.1:$sim_port"
  local agent_pid=$started_pid line port
  line="$(await_line "$WORK/window-agent.out" 'serving on http://127.0.0.1:[0-9]+/' 180)"
  port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
  if [ -z "$sim_port" ] || [ -z "$port" ]; then
    fail "window: the simulator or the agent did not start: $(head -c 400 "$WORK/window-agent.err")"
  elif ! await_line "$WORK/window-agent.err" 'front-end: the desktop window' 60 >/dev/null; then
    fail "window: the agent did not choose the window: $(head -c 600 "$WORK/window-agent.err")"
  else
    local i shown=""
    for ((i = 0; i < 600; i++)); do
      shown="$(xwininfo -name "Ombrix Agent" 2>/dev/null | grep -E 'Map State|Width|Height' | tr -s ' ' | tr '\n' ' ')"
      grep -q IsViewable <<<"$shown" && break
      sleep 0.1
    done
    sleep 1
    import -window root "$shot" 2>/dev/null || true
    local state start_reply
    state="$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/state")"
    start_reply="$(curl -s --max-time 10 -w ' %{http_code}' -X POST "http://127.0.0.1:$port/start" -d '{}')"
    if grep -q IsViewable <<<"$shown" && [ "$state" = 200 ] && grep -q 'desktop window.* 409$' <<<"$start_reply"; then
      pass "window: \"Ombrix Agent\" is on screen beside junk system-named DLLs ($shown); GET /state 200, POST /start 409 (screen in $shot)"
    else
      fail "window: shown '$shown', GET /state $state, POST /start '$start_reply'"
    fi
  fi
  stop "$agent_pid"
  stop "$sim_pid"
}
# Only this run has a display: a crash dialog or a window from another run
# would wait there for a click.
if [ "$WINDOW" = window ]; then
  if ! command -v Xvfb >/dev/null || ! command -v xwininfo >/dev/null; then
    fail "window: Xvfb and xwininfo are needed (scripts/setup installs xvfb and x11-utils)"
  else
    # Xvfb picks a free display itself and names it once it listens, so two
    # runs at once never take the same one.
    Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$WORK/xvfb.display" >"$WORK/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    # It names the display with a whole line: read only once the line ends.
    display=""
    for ((i = 0; i < 100; i++)); do
      if [ "$(wc -l <"$WORK/xvfb.display")" -ge 1 ]; then
        display="$(tr -dc 0-9 <"$WORK/xvfb.display")"
        break
      fi
      sleep 0.1
    done
    if [ -z "$display" ]; then
      fail "window: Xvfb named no display within 10 s: $(head -c 400 "$WORK/xvfb.log")"
    else
      export DISPLAY=":$display"
      window_run
      unset DISPLAY
    fi
    stop "$xvfb_pid"
  fi
fi
if pki; then
  P="$WORK/pki"
  pairing https "$P/localhost.pem" "$P/localhost.key" "$P/ca.pem" localhost done
  pairing https-rogue-ca "$P/localhost.pem" "$P/localhost.key" "$P/rogue.pem" localhost refused
  pairing https-wrong-host "$P/other.pem" "$P/other.key" "$P/ca.pem" localhost refused
else
  fail "could not make the test certificates with openssl"
fi

echo "wine end to end: $failures failed"
[ "$failures" -eq 0 ]
