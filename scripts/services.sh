# Test services, sourced by scripts/test.sh. Each runs in a private 0700 folder and is stopped by
# its own PID; nothing relies on a system instance.
BRENIC_SERVICE_PIDS=()
BRENIC_SERVICE_DIRS=()

brenic_start_xvfb() {
  local dir
  dir=$(mktemp -d)
  BRENIC_SERVICE_DIRS+=("$dir")
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  BRENIC_SERVICE_PIDS+=($!)
  for _ in $(seq 200); do [ -s "$dir/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$dir/display")"
  xdpyinfo >/dev/null 2>&1 || { cat "$dir/xvfb.log"; return 1; }
}

brenic_stop_services() {
  local pid dir
  local i
  # Last started, first stopped: a service may need the ones started before it to leave cleanly.
  # A sound server that died under the tests leaves its reason only in its log, which goes below.
  if [ -n "${BRENIC_PULSE_PID:-}" ] && ! kill -0 "$BRENIC_PULSE_PID" 2>/dev/null; then
    echo "the test services' PulseAudio daemon had ended; the end of its log:" >&2
    tail -n 40 "$BRENIC_PULSE_LOG" >&2 2>/dev/null || true
  fi
  for ((i = ${#BRENIC_SERVICE_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${BRENIC_SERVICE_PIDS[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for dir in "${BRENIC_SERVICE_DIRS[@]}"; do rm -rf "$dir"; done
}

# nginx with the RTMP module on 127.0.0.1 and a port the kernel picks, for network input tests:
# BRENIC_TEST_RTMP_URL = rtmp://127.0.0.1:PORT/live (publish and play below it).
brenic_start_nginx_rtmp() {
  local dir port
  dir=$(mktemp -d)
  BRENIC_SERVICE_DIRS+=("$dir")
  for _ in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1; pid nginx.pid; error_log error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
  application live { live on; record off; allow publish 127.0.0.1; deny publish all; allow play 127.0.0.1; deny play all; } } }
CONF
    nginx -p "$dir" -c nginx.conf -e error.log -g 'daemon off;' >"$dir/nginx.out" 2>&1 &
    local pid=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      BRENIC_SERVICE_PIDS+=("$pid")
      export BRENIC_TEST_RTMP_URL="rtmp://127.0.0.1:$port/live"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cat "$dir/error.log" "$dir/nginx.out" 2>/dev/null
  return 1
}

# A TLS front (nginx stream module) before the RTMP server above, for RTMPS output tests, with a
# self-signed certificate for localhost and 127.0.0.1 that serves as the tests' CA:
# BRENIC_TEST_RTMPS_URL = rtmps://127.0.0.1:PORT/live, BRENIC_TEST_CA_FILE = that certificate.
brenic_start_rtmps_front() {
  local dir port rtmp_port
  [ -n "${BRENIC_TEST_RTMP_URL:-}" ] || return 1
  rtmp_port=$(sed -E 's|rtmp://127.0.0.1:([0-9]+)/.*|\1|' <<<"$BRENIC_TEST_RTMP_URL")
  dir=$(mktemp -d)
  BRENIC_SERVICE_DIRS+=("$dir")
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log"; return 1; }
  for _ in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1; pid nginx.pid; error_log error.log info;
events { worker_connections 64; }
stream { server { listen 127.0.0.1:$port ssl; ssl_certificate cert.pem; ssl_certificate_key key.pem;
  proxy_pass 127.0.0.1:$rtmp_port; } }
CONF
    nginx -p "$dir" -c nginx.conf -e error.log -g 'daemon off;' >"$dir/nginx.out" 2>&1 &
    local pid=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      BRENIC_SERVICE_PIDS+=("$pid")
      export BRENIC_TEST_RTMPS_URL="rtmps://127.0.0.1:$port/live" BRENIC_TEST_CA_FILE="$dir/cert.pem"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cat "$dir/error.log" "$dir/nginx.out" 2>/dev/null
  return 1
}

# A private PulseAudio daemon for the sound device tests: null sinks test_out and mic_feed, and
# virtual_mic, a real (not monitor) source on mic_feed's monitor. Defaults: test_out, virtual_mic.
# --daemonize=no keeps it our child, stopped by its PID; the PULSE_* paths keep HOME untouched.
# BRENIC_REQUIRE_PULSE=1 makes the "pulse" tests fail rather than skip without a server.
brenic_start_pulse() {
  local dir
  dir=$(mktemp -d)
  BRENIC_SERVICE_DIRS+=("$dir")
  # No session bus (DISPLAY would let libdbus start one): a daemon registered there makes every
  # later daemon on that bus exit, and the tests start their own.
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    XDG_RUNTIME_DIR="$dir" PULSE_STATE_PATH="$dir/state" PULSE_CONFIG_PATH="$dir/config" PULSE_COOKIE="$dir/cookie" \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$dir/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$dir/native" \
    -L "module-null-sink sink_name=test_out rate=48000 channels=2 format=float32le sink_properties=device.description=TestOut" \
    -L "module-null-sink sink_name=mic_feed rate=48000 channels=2 format=float32le sink_properties=device.description=MicFeed" \
    -L "module-remap-source master=mic_feed.monitor source_name=virtual_mic source_properties=device.description=VirtualMic" \
    </dev/null >/dev/null 2>&1 &
  BRENIC_SERVICE_PIDS+=($!)
  BRENIC_PULSE_PID=$! BRENIC_PULSE_LOG="$dir/pulse.log"
  export PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" BRENIC_REQUIRE_PULSE=1
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1 || { cat "$dir/pulse.log"; return 1; }
  pactl set-default-sink test_out && pactl set-default-source virtual_mic
}

# The list is read whole before grep looks at it: a grep -q that stops at its match can leave pw-cli
# killed by SIGPIPE on its next write, which under pipefail failed a start that had worked.
brenic_wireplumber_joined() {
  local clients
  clients=$(pw-cli ls Client 2>/dev/null) || return 1
  grep -qi wireplumber <<<"$clients"
}

# The camera service's stack, in this order under a private XDG_RUNTIME_DIR: a session bus, then
# pipewire (its portal module needs the bus at start), then wireplumber (exits without a bus).
# Never pipewire-pulse: PulseAudio keeps its own socket. Exports XDG_RUNTIME_DIR,
# DBUS_SESSION_BUS_ADDRESS and BRENIC_TEST_PIPEWIRE=1.
# The three and the services the bus starts (portal, permission store) see a private home: they
# neither read the user's set-up (an installed camera's drop-in would start the user's camera host
# in the tests' stack) nor write their state into the user's folders.
brenic_start_pipewire() {
  local dir bus_pid home
  # Shared with other test services that made a private one; never the session's own.
  if [ "${BRENIC_PRIVATE_RUNTIME_DIR:-}" != "${XDG_RUNTIME_DIR:-}" ] || [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    dir=$(mktemp -d)
    chmod 700 "$dir"
    BRENIC_SERVICE_DIRS+=("$dir")
    export XDG_RUNTIME_DIR=$dir BRENIC_PRIVATE_RUNTIME_DIR=$dir
  fi
  home=$XDG_RUNTIME_DIR/service-home
  mkdir -p -m 700 "$home"
  local private=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache")
  bus_pid=$("${private[@]}" dbus-daemon --session --fork --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-pid) ||
    return 1
  BRENIC_SERVICE_PIDS+=("$bus_pid")
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  "${private[@]}" pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 &
  BRENIC_SERVICE_PIDS+=($!)
  for _ in $(seq 200); do pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.05; done
  "${private[@]}" wireplumber >"$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 &
  BRENIC_SERVICE_PIDS+=($!)
  for _ in $(seq 200); do brenic_wireplumber_joined && break; sleep 0.05; done
  brenic_wireplumber_joined || { cat "$XDG_RUNTIME_DIR"/*.log; return 1; }
  export BRENIC_TEST_PIPEWIRE=1
}
