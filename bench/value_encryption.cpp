// Sealing and opening a stored value (random nonce, ChaCha20-Poly1305), as every Raft
// row and KV value is written and read, beside a bare OpenSSL seal that names the
// cipher by the library's constant on each call (the way the library looks it up again
// among its providers every time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/security/value_encryption.hpp"

namespace {

using kyr::core::security::ValueKey;

ValueKey key() {
  ValueKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

std::vector<std::uint8_t> value_of(const benchmark::State& state) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5a);
}

// `step` once per iteration; it answers whether the call succeeded.
template <class Step>
void each(benchmark::State& state, Step step) {
  for (auto _ : state) {
    if (!step()) state.SkipWithError("the call failed");
  }
}

// `call` once per iteration, its result kept from the optimiser.
template <class Call>
void each_result(benchmark::State& state, Call call) {
  each(state, [&] {
    auto result = call();
    benchmark::DoNotOptimize(result);
    return result.has_value();
  });
}

void BM_EncryptValue(benchmark::State& state) {
  const auto k = key();
  const auto value = value_of(state);
  each_result(state, [&] { return kyr::core::security::encrypt_value(k, value); });
}

void BM_DecryptValue(benchmark::State& state) {
  const auto k = key();
  const auto sealed = kyr::core::security::encrypt_value(k, value_of(state)).value();
  each_result(state, [&] { return kyr::core::security::decrypt_value(k, sealed); });
}

// The peer: one seal through the library's constant, with a fixed nonce (no random draw).
void BM_BareSealByConstant(benchmark::State& state) {
  const auto k = key();
  const auto value = value_of(state);
  std::vector<std::uint8_t> out(value.size() + 16);
  const std::uint8_t nonce[12] = {1, 2, 3};
  each(state, [&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    std::uint8_t tail[16];
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                    EVP_CipherInit_ex(ctx, nullptr, nullptr, k.data(), nonce, 1) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &len, value.data(), static_cast<int>(value.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, tail, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + value.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
    return ok;
  });
}

}  // namespace

BENCHMARK(BM_EncryptValue)->Arg(64)->Arg(1024);
BENCHMARK(BM_DecryptValue)->Arg(64)->Arg(1024);
BENCHMARK(BM_BareSealByConstant)->Arg(64)->Arg(1024);
BENCHMARK_MAIN();
