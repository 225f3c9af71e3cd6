#include "core/security/crypto_aead.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kyr::core::security {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP update calls take int lengths; feed long inputs in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kMaxPiece);
    int out_len = 0;
    if (EVP_CipherUpdate(ctx, out, &out_len, in.data(), static_cast<int>(n)) != 1) return false;
    if (out != nullptr) out += out_len;
    in = in.subspan(n);
  }
  return true;
}

// Fetched once: the library's own constant is looked up again among the providers on
// every use, a third of a small value's sealing.
const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
}

// Cipher, key and nonce; `encrypt` 1 to seal, 0 to open.
CryptoResult<CipherCtx> start(const ChaCha20Poly1305Key& key, const ChaCha20Poly1305Nonce& nonce, int encrypt,
                              std::span<const std::uint8_t> associated_data) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
    return fail(CryptoError::library("ChaCha20-Poly1305 initialisation"));
  }
  if (!cipher_update(ctx.get(), nullptr, associated_data)) {
    return fail(CryptoError::library("ChaCha20-Poly1305 associated data"));
  }
  return ctx;
}

}  // namespace

CryptoResult<std::vector<std::uint8_t>> chacha20_poly1305_seal(const ChaCha20Poly1305Key& key,
                                                               const ChaCha20Poly1305Nonce& nonce,
                                                               std::span<const std::uint8_t> plaintext,
                                                               std::span<const std::uint8_t> associated_data) {
  auto ctx = start(key, nonce, 1, associated_data);
  if (!ctx) return fail(std::move(ctx.error()));
  std::vector<std::uint8_t> out(plaintext.size() + kChaCha20Poly1305TagLen);
  // A stream cipher: the final call produces no bytes, but gets a buffer all the same.
  std::uint8_t final_block[16];
  int final_len = 0;
  if (!cipher_update(ctx->get(), out.data(), plaintext) ||
      EVP_CipherFinal_ex(ctx->get(), final_block, &final_len) != 1) {
    return fail(CryptoError::library("ChaCha20-Poly1305 encryption"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaCha20Poly1305TagLen),
                          out.data() + plaintext.size()) != 1) {
    return fail(CryptoError::library("ChaCha20-Poly1305 tag"));
  }
  return out;
}

CryptoResult<std::vector<std::uint8_t>> chacha20_poly1305_open(const ChaCha20Poly1305Key& key,
                                                               const ChaCha20Poly1305Nonce& nonce,
                                                               std::span<const std::uint8_t> sealed,
                                                               std::span<const std::uint8_t> associated_data) {
  if (sealed.size() < kChaCha20Poly1305TagLen) {
    return fail(CryptoError::truncated("sealed data", kChaCha20Poly1305TagLen, sealed.size()));
  }
  const auto ciphertext = sealed.first(sealed.size() - kChaCha20Poly1305TagLen);
  const auto tag = sealed.last(kChaCha20Poly1305TagLen);
  auto ctx = start(key, nonce, 0, associated_data);
  if (!ctx) return fail(std::move(ctx.error()));
  std::vector<std::uint8_t> out(ciphertext.size());
  // OpenSSL wants a writable tag buffer.
  std::array<std::uint8_t, kChaCha20Poly1305TagLen> tag_copy;
  std::copy(tag.begin(), tag.end(), tag_copy.begin());
  if (!cipher_update(ctx->get(), out.data(), ciphertext) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_copy.size()), tag_copy.data()) !=
          1) {
    return fail(CryptoError::library("ChaCha20-Poly1305 decryption"));
  }
  std::uint8_t final_block[16];
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx->get(), final_block, &final_len) != 1) {
    // Unauthenticated plaintext must not linger in memory we hand back to the allocator.
    OPENSSL_cleanse(out.data(), out.size());
    crypto_detail::take_openssl_errors();
    return fail(CryptoError::authentication_failed());
  }
  return out;
}

}  // namespace kyr::core::security
