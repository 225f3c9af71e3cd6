/*
 * Provides the 32-byte session secret, from a file in the data directory or, on a mesh, from one
 * key in the Raft K/V that the nodes share. With a mesh node, each attempt reads the key, adopts a
 * valid value, and otherwise writes a fresh secret and reads the key back, so that nodes starting
 * together settle on one value. Waits between attempts grow with the attempt number. When the
 * cluster path gives no secret within the allowed attempts, the local file is used instead, while
 * a failure of the random source is returned at once.
 */
#include "host/sys/session_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

SessionSecretResult fresh_secret() {
  auto bytes = core::security::random_array<32>();
  if (!bytes) return core::fail(fmt::format("Failed to generate session secret: {}", bytes.error().to_string()));
  return *bytes;
}

SessionSecretResult create_local_secret(const fs::path& path) {
  auto secret = fresh_secret();
  // Returning here leaves the path untouched when no random bytes could be had.
  if (!secret) return secret;
  // Through a private temporary sibling renamed into place: a crash or a failed write
  // never leaves a short file that would stop every later start, and a link planted at
  // either name is replaced, never followed.
  auto written = core::write_file_atomic(path, std::span<const std::uint8_t>(*secret), {.mode = 0600});
  if (!written) {
    const std::string why = written.error().code().message();
    if (written.error().kind() == core::FileError::Kind::CreateFile) {
      return core::fail(fmt::format("Failed to create session secret file: {}", why));
    }
    return core::fail(fmt::format("Failed to write session secret: {}", why));
  }
  KYR_LOG_INFO(kSessionSecretTarget, "Generated new session secret");
  return secret;
}

SessionSecretResult read_local_secret(const fs::path& path) {
  // No link is followed, and a FIFO cannot hold the start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(fmt::format("Failed to open session secret: {}", errno_text(errno)));
  // One byte more than a secret tells a longer file without reading all of it.
  std::array<std::uint8_t, 33> buffer{};
  std::size_t got = 0;
  int error = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until end of file, an error
  // or a full buffer.
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the close below may overwrite errno.
      error = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != 0) return core::fail(fmt::format("Failed to read session secret: {}", errno_text(error)));
  // A full secret gives 32; a short file gives less and a longer one stops at 33. A file of the
  // wrong length is an error and is not replaced by a new secret.
  if (got != 32) return core::fail(std::string("Invalid session secret length"));
  SessionSecret secret{};
  std::copy_n(buffer.begin(), secret.size(), secret.begin());
  KYR_LOG_DEBUG(kSessionSecretTarget, "Loaded existing session secret");
  return secret;
}

asio::awaitable<void> pause(std::chrono::milliseconds base, int attempt) {
  // The wait doubles with each attempt: with a base of 100 ms, attempts 0, 1, 2 and 3 wait 100,
  // 200, 400 and 800 ms.
  asio::steady_timer timer(co_await asio::this_coro::executor, base * (1 << attempt));
  co_await timer.async_wait(asio::use_awaitable);
}

SessionSecret to_secret(const std::vector<std::uint8_t>& bytes) {
  SessionSecret secret{};
  // The input must hold at least as many bytes as the secret; both callers check for exactly 32
  // first.
  std::copy_n(bytes.begin(), secret.size(), secret.begin());
  return secret;
}

}  // namespace

SessionSecretResult load_or_create_local_session_secret(const fs::path& data_dir) {
  const fs::path path = data_dir / kSessionSecretFileName;
  struct stat st {};
  // lstat looks at the name itself, so a link counts as present even when its target is gone. It
  // then goes to read_local_secret, whose O_NOFOLLOW refuses it.
  if (::lstat(path.c_str(), &st) != 0) return create_local_secret(path);
  return read_local_secret(path);
}

asio::awaitable<SessionSecretResult> establish_session_secret(fs::path data_dir,
                                                              std::shared_ptr<core::mesh::RuntimeMesh> node,
                                                              SessionSecretTimings timings) {
  if (!node) {
    KYR_LOG_DEBUG(kSessionSecretTarget, "No mesh available, using local session secret");
    co_return load_or_create_local_session_secret(data_dir);
  }
  const std::string key(kSessionSecretKey);
  for (int i = 0; i < kSessionSecretAttempts; ++i) {
    const int shown = i + 1;
    const bool last = i == kSessionSecretAttempts - 1;
    auto stored = co_await node->kv_get(key);
    if (!stored) {
      KYR_LOG_WARN(kSessionSecretTarget, fmt::format("Failed to read session secret from Raft K/V (attempt {}): {}",
                                                     shown, stored.error().to_string()));
      // Without a successful read it is unknown whether the cluster has a secret already, so
      // nothing is written to the key; the last failed read goes straight to the local file.
      if (last) {
        KYR_LOG_WARN(kSessionSecretTarget, "All Raft K/V read attempts failed, falling back to local file");
        co_return load_or_create_local_session_secret(data_dir);
      }
      co_await pause(timings.base_wait, i);
      continue;
    }
    // The outer result says whether the read worked, the inner optional whether the key exists.
    if (*stored) {
      const auto& value = **stored;
      if (value.size() == 32) {
        KYR_LOG_DEBUG(kSessionSecretTarget,
                      fmt::format("Loaded cluster session secret from Raft K/V (attempt {})", shown));
        co_return to_secret(value);
      }
      KYR_LOG_ERROR(kSessionSecretTarget,
                    fmt::format("Session secret has invalid length {} (expected 32) - possible data corruption",
                                value.size()));
      // A value of the wrong length is read again on later attempts and left in place, since
      // overwriting it would also replace what other nodes may be using. On the last attempt
      // control falls through to the code below, which writes a fresh secret over it.
      if (!last) {
        co_await pause(timings.base_wait, i);
        continue;
      }
      KYR_LOG_WARN(kSessionSecretTarget, "Invalid secret persists after retries, will regenerate");
    } else {
      KYR_LOG_DEBUG(kSessionSecretTarget,
                    fmt::format("No session secret in Raft K/V (attempt {}), will generate", shown));
    }

    // Reached when the key is absent, or holds a malformed value on the last attempt.
    auto generated = fresh_secret();
    if (!generated) co_return generated;
    auto written = co_await node->kv_set(key, std::vector<std::uint8_t>(generated->begin(), generated->end()));
    if (!written) {
      KYR_LOG_WARN(kSessionSecretTarget, fmt::format("Failed to store session secret in Raft K/V (attempt {}): {}",
                                                     shown, written.error().to_string()));
      co_await pause(timings.base_wait, i);
      // The next attempt starts with a read, so a secret that a peer stored meanwhile is adopted
      // rather than overwritten.
      continue;
    }
    KYR_LOG_DEBUG(kSessionSecretTarget, "Wrote session secret to Raft K/V");
    // The pause lets a peer's concurrent write land before the read-back; a node without
    // peers is the only writer, and its write is committed already.
    if (!(co_await node->peers()).empty()) co_await pause(timings.base_wait, i);
    // What the key holds now is the cluster's secret, whichever node wrote it last.
    auto agreed = co_await node->kv_get(key);
    if (!agreed) {
      KYR_LOG_WARN(kSessionSecretTarget,
                   fmt::format("Post-write read failed: {}, retrying", agreed.error().to_string()));
      // The secret just written is not returned unconfirmed, because a peer may have replaced it.
      // The next attempt reads the key again and takes what it finds; after the last attempt the
      // loop ends in the local fallback.
      continue;
    }
    if (!*agreed) {
      KYR_LOG_DEBUG(kSessionSecretTarget, fmt::format("Post-write read returned None, retrying (attempt {})", shown));
      continue;
    }
    const auto& value = **agreed;
    if (value.size() != 32) {
      KYR_LOG_WARN(kSessionSecretTarget, "Consensus read returned invalid length, retrying");
      continue;
    }
    const SessionSecret adopted = to_secret(value);
    // If nodes A and B both found the key empty and B's write landed last, A reads back B's bytes.
    // The values differ, and A drops its own secret and returns B's.
    if (adopted == *generated) {
      KYR_LOG_INFO(kSessionSecretTarget, "Generated new cluster session secret, stored in Raft K/V");
    } else {
      KYR_LOG_DEBUG(kSessionSecretTarget, "Another node's secret won consensus, using that value");
    }
    co_return adopted;
  }
  // Reached when the final attempt could not write the key or could not confirm a valid value in
  // it. The local secret returned below is not compared with what the key holds.
  KYR_LOG_WARN(kSessionSecretTarget,
               fmt::format("Failed to establish cluster session secret after {} attempts, using local file",
                           kSessionSecretAttempts));
  co_return load_or_create_local_session_secret(data_dir);
}

}  // namespace kyr::host
