# Sourced by scripts that run boardsim in the background: start_boardsim
# BOARDSIM [OPTIONS...] starts it on free loopback ports and waits for its
# ready line, then boardsim_boards holds its HOST:PORT entries and
# boardsim_pid its process; stop_boardsim stops it and fails unless it
# stopped cleanly.
boardsim_pid=
boardsim_boards=
boardsim_ready_file=

start_boardsim() {
  local program=$1
  shift
  boardsim_ready_file=$(mktemp)
  "$program" --port 0 "$@" >"$boardsim_ready_file" &
  boardsim_pid=$!
  local ready=
  for _ in $(seq 100); do
    ready=$(head -n 1 "$boardsim_ready_file")
    [[ $ready == "boardsim ready: "* ]] && break
    if ! kill -0 "$boardsim_pid" 2>/dev/null; then
      wait "$boardsim_pid" || true
      boardsim_pid=
      echo "boardsim did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  [[ $ready == "boardsim ready: "* ]] || { echo "boardsim did not report ready" >&2; return 1; }
  boardsim_boards=${ready#boardsim ready: }
}

stop_boardsim() {
  if [ -n "$boardsim_pid" ]; then
    kill -TERM "$boardsim_pid" 2>/dev/null || true
    wait "$boardsim_pid" || { echo "boardsim did not stop cleanly" >&2; boardsim_pid=; return 1; }
    boardsim_pid=
  fi
  [ -z "$boardsim_ready_file" ] || rm -f "$boardsim_ready_file"
  boardsim_ready_file=
}
