#!/usr/bin/env python3
"""Writes one part of a large C program for wasm32-wasi: many distinct functions with
loops, branches, a table of function pointers, text formatting and libc calls, so that
the linked module is megabytes of real code. Deterministic for its arguments.

usage: big_program.py COUNT PARTS PART OUT.c   (part 0 holds main)"""
import random
import sys

def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 6000
    parts = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    part = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    out = open(sys.argv[4], 'w') if len(sys.argv) > 4 else sys.stdout
    rnd = random.Random(7)
    out.write('#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <stdint.h>\n#include <math.h>\n\n')
    out.write('typedef uint64_t (*step_fn)(uint64_t, const char*);\n')
    for i in range(count):
        out.write(f'uint64_t f{i}(uint64_t x, const char* s);\n')
    ops = ['+', '^', '*', '-', '|']
    for i in range(count):
        a, b, c = rnd.randrange(1, 1 << 30), rnd.randrange(3, 97), rnd.randrange(1, 31)
        op1, op2 = rnd.choice(ops), rnd.choice(ops)
        callee = rnd.randrange(0, count)
        if i % parts != part:
            continue
        out.write(f'uint64_t f{i}(uint64_t x, const char* s) {{\n')
        out.write(f'  uint64_t acc = x {op1} {a}ULL;\n')
        out.write(f'  size_t n = strlen(s);\n')
        out.write(f'  for (uint64_t k = 0; k < (x % {b}) + n; ++k) {{\n')
        out.write(f'    acc = (acc << {c}) {op2} (acc >> {64 - c}) {op1} k;\n')
        out.write(f'    if ((acc & 7) == {i % 8}) acc ^= (uint64_t)s[k % (n ? n : 1)];\n')
        out.write('  }\n')
        out.write(f'  switch (acc % 6) {{\n')
        for case in range(5):
            v = rnd.randrange(1, 1 << 20)
            out.write(f'    case {case}: acc = acc * {v}ULL + {case}; break;\n')
        out.write(f'    default: {{ char buf[48]; snprintf(buf, sizeof buf, "%s-%llu-{i}", s, (unsigned long long)(acc & 0xffff)); acc += strlen(buf); }}\n')
        out.write('  }\n')
        if callee > i:
            out.write(f'  if (x < 3) acc += f{callee}(x + 1, s);\n')
        out.write(f'  double d = (double)(acc & 0xfffff) / {b}.0;\n')
        out.write(f'  acc += (uint64_t)(sqrt(d) * {c}.0);\n')
        out.write('  return acc;\n}\n')
    if part != 0:
        return
    out.write('static const step_fn steps[] = {\n')
    for i in range(count):
        out.write(f'  f{i},\n')
    out.write('};\n\n')
    out.write('int main(int argc, char** argv) {\n')
    out.write('  uint64_t acc = (uint64_t)argc;\n')
    out.write('  const char* word = argc > 1 ? argv[1] : "kyr";\n')
    out.write('  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) acc = steps[i](acc, word);\n')
    out.write('  printf("%llu\\n", (unsigned long long)acc);\n')
    out.write('  return 0;\n}\n')

if __name__ == '__main__':
    main()
