# Sourced by .ci/quickstart and .ci/guides: they run a document's marked blocks as a
# reader would, in a scratch folder with a scratch HOME, against this clone's build.
# A marked block is a fenced block right after a line "<!-- MARKER -->". The caller sets
# ci_root (the clone) and ci_name (its name in messages) before sourcing this.
# shellcheck shell=bash disable=SC2154

# ci_build DIR: DIR made absolute (relative to the clone), holding src/kyr and src/kyr-host.
ci_build() {
  local build=$1
  case "$build" in /*) ;; *) build="$ci_root/$build" ;; esac
  local program
  for program in kyr kyr-host; do
    [[ -x "$build/src/$program" ]] || { echo "$ci_name: no $build/src/$program; build it first" >&2; return 1; }
  done
  printf '%s\n' "$build"
}

# ci_blocks DOC DIR REGEX: each block whose marker matches REGEX (awk syntax, the text
# between "<!-- " and " -->") as DIR/NNN.text, its marker as DIR/NNN.marker, in order. A
# marker not directly followed by a fence is an error: the block it meant would be lost.
ci_blocks() {
  mkdir -p "$2"
  awk -v dir="$2" -v wanted="$3" -v doc="$1" '
    inside && /^```/ {inside = 0; close(text); next}
    inside {print > text; next}
    pending && /^```/ {inside = 1; pending = 0; n++
                       text = sprintf("%s/%03d.text", dir, n)
                       printf "" > text
                       printf "%s\n", marker > sprintf("%s/%03d.marker", dir, n); next}
    pending {printf "%s: the marker \"%s\" is not followed by a fenced block\n", doc, marker > "/dev/stderr"
             failed = 1; exit 1}
    /^<!-- .* -->$/ {m = substr($0, 6, length($0) - 9); if (m ~ wanted) {marker = m; pending = 1}}
    END {if (!failed && (pending || inside)) {printf "%s: the block after \"%s\" is not closed\n", doc, marker > "/dev/stderr"; exit 1}}
  ' "$1"
}

# ci_with_host_waits: a block's commands (stdin to stdout) with, after each line that
# starts something in the background (ending in "&"), a note of its pid and a wait for
# the host's socket.
ci_with_host_waits() {
  # shellcheck disable=SC2016  # expanded by the block's shell
  sed '/&$/a echo $! > "$CI_HOST_PID_FILE"; ci_wait_for_host'
}

# Run from a block, in the folder holding data/: waits up to 120 s for data/kyr.sock,
# then up to 60 s for each module named in CI_WAIT_MODULES to be READY (the host opens
# its socket before it loads the modules of data/modules.toml; one that fails to load
# reads FAILED).
ci_wait_for_host() {
  { set +x; } 2>/dev/null  # the trace would show every poll
  local deadline=$((SECONDS + 120)) module
  until [[ -S data/kyr.sock ]]; do
    kill -0 "$(cat "$CI_HOST_PID_FILE")" 2>/dev/null || { echo "the host ended" >&2; return 1; }
    ((SECONDS < deadline)) || { echo "the host did not open data/kyr.sock within 120 s" >&2; return 1; }
    sleep 0.1
  done
  deadline=$((SECONDS + 60))
  for module in ${CI_WAIT_MODULES:-}; do
    until kyr module list 2>/dev/null | awk -v m="$module" '$1 == m && $5 == "READY" {found = 1} END {exit !found}'; do
      kill -0 "$(cat "$CI_HOST_PID_FILE")" 2>/dev/null || { echo "the host ended" >&2; return 1; }
      ((SECONDS < deadline)) || { echo "the module $module did not run within 60 s" >&2; return 1; }
      sleep 0.1
    done
  done
  set -x
}
export -f ci_wait_for_host

# ci_stop_host PID_FILE DATA_DIR: the host of PID_FILE (else of DATA_DIR/kyr.pid)
# stopped: SIGTERM, then SIGKILL after 10 s.
ci_stop_host() {
  local pid=""
  [[ -s "$1" ]] && pid=$(cat "$1")
  [[ -z "$pid" && -s "$2/kyr.pid" ]] && pid=$(cat "$2/kyr.pid")
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

# ci_standalone: the documents run standalone; nothing of the caller's host settings may
# leak in (the host refuses KYR_ names it does not know).
ci_standalone() {
  local name
  for name in $(compgen -e | grep '^KYR_' || true); do unset "$name"; done
}
