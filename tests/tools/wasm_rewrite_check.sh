#!/usr/bin/env bash
# Generates COUNT random valid modules (binaryen's translate-to-fuzz, limited to the
# features the host enables), keeps those wabt validates, and checks that every one our
# reader accepts still compiles after the host rewrites it.
#   wasm_rewrite_check.sh CHECK_BINARY COUNT [FIRST_SEED]
set -euo pipefail
check=$1
count=$2
first=${3:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
features=(--mvp-features --enable-bulk-memory --enable-sign-ext --enable-nontrapping-float-to-int
          --enable-simd --enable-multivalue --enable-mutable-globals)
# Deterministic input bytes per seed, so a failure can be reproduced.
python3 - "$work" "$first" "$count" <<'PY'
import hashlib, sys
work, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for seed in range(first, first + count):
    data = b''.join(hashlib.sha256(b'%d:%d' % (seed, i)).digest() for i in range(128))
    open(f'{work}/{seed}.dat', 'wb').write(data)
PY
modules=()
for ((seed = first; seed < first + count; seed++)); do
  wasm-opt "$work/$seed.dat" -ttf "${features[@]}" -o "$work/$seed.wasm" 2>/dev/null || continue
  wasm-validate --enable-all "$work/$seed.wasm" 2>/dev/null || continue
  modules+=("$work/$seed.wasm")
done
echo "${#modules[@]} generated modules"
"$check" "${modules[@]}"
