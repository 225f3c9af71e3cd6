/* Compute-bound guest of the WebAssembly benchmark: SHA-256 over a 64 KiB buffer,
 * repeated. Freestanding C, built both for wasm32 and natively. */
#include "../../tests/fixtures/wasm/sha256_block.h"

static unsigned char buffer[65536];

/* Hashes the buffer `rounds` times, chaining each digest into the buffer; returns the
 * first word of the last digest. */
u32 kernel_run(u32 rounds) {
  for (u32 i = 0; i < sizeof buffer; i++) buffer[i] = (unsigned char)(i * 131u + 7u);
  u32 h[8];
  for (u32 r = 0; r < rounds; r++) {
    h[0] = 0x6a09e667; h[1] = 0xbb67ae85; h[2] = 0x3c6ef372; h[3] = 0xa54ff53a;
    h[4] = 0x510e527f; h[5] = 0x9b05688c; h[6] = 0x1f83d9ab; h[7] = 0x5be0cd19;
    for (u32 off = 0; off < sizeof buffer; off += 64) compress(h, buffer + off);
    for (int i = 0; i < 8; i++) buffer[(r * 32 + i) % sizeof buffer] ^= (unsigned char)h[i];
  }
  return h[0];
}
