#!/usr/bin/env bash
# Generates COUNT random valid modules (binaryen's translate-to-fuzz, limited to the
# features the host enables), keeps those wabt validates, and checks that every one our
# reader accepts still compiles after the host rewrites it, and that binaryen's
# interpreter sees the rewritten module call and log exactly what the original does.
#   wasm_rewrite_check.sh CHECK_BINARY COUNT [FIRST_SEED]
set -euo pipefail
check=$1
count=$2
first=${3:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rewritten"
features=(--mvp-features --enable-bulk-memory --enable-sign-ext --enable-nontrapping-float-to-int
          --enable-simd --enable-multivalue --enable-mutable-globals)
modules=()
for ((seed = first; seed < first + count; seed++)); do
  # Deterministic input bytes per seed, so a failure can be reproduced.
  printf '%d' "$seed" | b3sum --raw -l 4096 > "$work/$seed.dat"
  wasm-opt "$work/$seed.dat" -ttf "${features[@]}" -o "$work/$seed.wasm" 2>/dev/null || continue
  wasm-validate --enable-all "$work/$seed.wasm" 2>/dev/null || continue
  modules+=("$work/$seed.wasm")
done
echo "${#modules[@]} generated modules"
"$check" --write-rewritten "$work/rewritten" "${modules[@]}"

# Same calls, same logged values, same results and traps. Lines naming the added globals
# are left out.
differ=0
for module in "${modules[@]}"; do
  name=$(basename "$module")
  [[ -f "$work/rewritten/$name" ]] || continue
  wasm-opt "$module" "${features[@]}" --fuzz-exec-before -q 2>&1 | grep -v "__kyr_" > "$work/a.txt" || true
  wasm-opt "$work/rewritten/$name" "${features[@]}" --fuzz-exec-before -q 2>&1 | grep -v "__kyr_" > "$work/b.txt" || true
  if ! cmp -s "$work/a.txt" "$work/b.txt"; then
    echo "DIFFERENT behaviour after rewriting: seed ${name%.wasm}"
    diff "$work/a.txt" "$work/b.txt" | head -10
    differ=$((differ + 1))
  fi
done
echo "$differ modules behave differently after rewriting"
[[ $differ -eq 0 ]]
