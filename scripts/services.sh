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
  for pid in "${BRENIC_SERVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BRENIC_SERVICE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for dir in "${BRENIC_SERVICE_DIRS[@]}"; do rm -rf "$dir"; done
}
