#!/usr/bin/env bash
# Runs every message-path benchmark beside its peer and floor, pinned to the same cores,
# several rounds (each benchmark alternates with its peer inside a round), and prints one
# table: the median of each row over the rounds, with its target.
#
#   bench/run-peers.sh [BUILD_DIR]      (default build/bench, a Release tree)
#   ROUNDS=3 CORES=0-1 bench/run-peers.sh
#
# A benchmark prints rows `ROW <path> <metric> ours=<x> peer=<y> ratio=<r> [target=<op><v>]`;
# a row without a target gets the one of the table below ("-": none). Missing binaries are skipped.
# Peers (nats-server, redis-server, node) come from scripts/install-deps.
set -u
build=${1:-build/bench}
rounds=${ROUNDS:-3}
# Each benchmark alternates with its peer inside one of these rounds; one inner round each.
export KYR_BENCH_ROUNDS=${KYR_BENCH_ROUNDS:-1}
cores=${CORES:-0-1}
bench_dir="$build/bench"
if [[ ! -d "$bench_dir" ]]; then
  echo "run-peers: no $bench_dir (configure a Release tree with -DKYR_BUILD_BENCH=ON)" >&2
  exit 1
fi
for peer in nats-server redis-server node taskset; do
  command -v "$peer" >/dev/null || echo "run-peers: $peer not found; its rows will be missing" >&2
done

# Benchmarks and their arguments, in the order they run in each round.
declare -a benches=()
benches+=(bench_message_bus bench_event_bus bench_process_echo bench_process_stuck_neighbour bench_wasm_bus_echo bench_blob_get
  "bench_wasm_load 3" "bench_host_launch 5")

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for ((round = 1; round <= rounds; ++round)); do
  for entry in "${benches[@]}"; do
    read -r name args <<<"$entry"
    bin="$bench_dir/$name"
    if [[ ! -x "$bin" ]]; then
      ((round == 1)) && echo "run-peers: skipping $name (not built)" >&2
      continue
    fi
    echo "run-peers: round $round/$rounds: $name" >&2
    # shellcheck disable=SC2086
    taskset -c "$cores" "$bin" $args 2>/dev/null | grep '^ROW ' >>"$rows" ||
      echo "run-peers: $name printed no rows" >&2
  done
done

# Targets by row path (first match wins): the comparison of the ratio and its bound.
targets='
bus_request*sequential/p50*|<=|2
bus_request*p50*|<=|0.1
bus*msgs_per_s*|>=|10
event_fanout*channels_vs_floor*|>=|0.8
event_fanout*modules_vs_floor*|-|
event_fanout*|>=|1
process_echo*p50_us|<=|2
process_echo*msgs_per_s_64|>=|1
wasm_bus_echo*p50_us|<=|1.5
wasm_bus_echo*|-|
wasm_load/engine_bare*|<=|1.2
wasm_load/second*|<=|1
wasm_load/compile_threads*|-|
wasm_load*|<=|1.5
blob_get/4096/ops_per_s|>=|0.5
host_launch/empty*|<=|2
host_launch/examples*|<=|5
'

awk -v targets="$targets" '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function glob_match(pattern, text,   re) {
  re = pattern
  gsub(/[.+?^$(){}\[\]|\\]/, "\\\\&", re)
  gsub(/\*/, ".*", re)
  return text ~ ("^" re "$")
}
BEGIN {
  nt = split(targets, lines, "\n")
  for (i = 1; i <= nt; ++i) if (lines[i] != "") { split(lines[i], f, "|"); tp[++ntp] = f[1]; top[ntp] = f[2]; tv[ntp] = f[3] }
}
$1 == "ROW" {
  key = $2 " " $3
  if (!(key in seen)) { seen[key] = 1; order[++n] = key }
  for (i = 4; i <= NF; ++i) {
    eq = index($i, "="); name = substr($i, 1, eq - 1); value = substr($i, eq + 1)
    if (name == "ours") ours[key] = ours[key] " " value
    else if (name == "peer") peer[key] = peer[key] " " value
    else if (name == "ratio") ratio[key] = ratio[key] " " value
    else if (name == "target") given[key] = value
  }
}
END {
  printf "%-34s %-22s %12s %12s %8s %8s %s\n", "path", "metric", "ours", "peer", "ratio", "target", "met"
  for (k = 1; k <= n; ++k) {
    key = order[k]; split(key, pm, " ")
    r = median(ratio[key]); op = ""; bound = ""
    if (key in given) { op = substr(given[key], 1, 2); bound = substr(given[key], 3) }
    else for (i = 1; i <= ntp; ++i) if (glob_match(tp[i], pm[1] "/" pm[2]) || glob_match(tp[i], pm[1])) { op = top[i]; bound = tv[i]; break }
    if (op == "-") { op = ""; bound = "" }
    met = op == "" ? "-" : (op == "<=" ? (r <= bound + 0 ? "met" : "NOT MET") : (r >= bound + 0 ? "met" : "NOT MET"))
    printf "%-34s %-22s %12s %12s %8.2f %8s %s\n", pm[1], pm[2], median(ours[key]), median(peer[key]), r, op bound, met
  }
}' "$rows"
