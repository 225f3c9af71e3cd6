// Secure publish and subscribe: the topic's policy (encrypt, sign, insist on keys) applied
// once per publish, then offered to every matching secure subscription without waiting.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/event_bus/topic_permission.hpp"
#include "core/events/event_bus.hpp"
#include "core/log/log.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_aead.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::core {
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

// An absent user id is logged as an empty string, so the log field is present either way.
std::string user_of(const RequestContext& c) { return c.user_id.value_or(""); }

// A key is named by the first 32 hex digits of its BLAKE3 hash, which is 16 bytes of it. The name
// can go into events and logs without showing the key.
std::string key_id_of(std::span<const std::uint8_t> key) { return security::blake3_hex(key).substr(0, 32); }

// "*" matches everything; a trailing "*" is a byte prefix (dots mean nothing here);
// anything else is compared whole.
bool policy_matches(std::string_view pattern, std::string_view topic) {
  if (pattern == "*") return true;
  // The pattern "pay.*" loses its last character and leaves the prefix "pay.", so "pay.eu.card"
  // matches and "pay" does not.
  if (pattern.ends_with('*')) return topic.starts_with(pattern.substr(0, pattern.size() - 1));
  return topic == pattern;
}

// Milliseconds since the epoch, 0 before it, as the signature digest takes them.
std::uint64_t signed_millis(std::chrono::system_clock::time_point t) {
  // The cast drops fractions of a millisecond, so 1500 microseconds count as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Without the clamp a time before the epoch would turn into a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Each call draws a new instance id for the module, so two errors from the bus carry different ids
// even when their messages are equal.
CoreError event_bus_security_error(std::string message) {
  return CoreError::security(ModuleId{"event_bus", "1.0.0", Uuid::new_v4().to_string()}, std::move(message),
                             SecurityContext{});
}

// Reverses the sealing step of publish_secure: the leading bytes are the nonce and all the rest
// goes to the cipher. Both failures, too short an input and a refused open, come back as security
// errors, never as partial plaintext.
Result<std::vector<std::uint8_t>> EventBus::open_secure_payload(std::span<const std::uint8_t> sealed) const {
  // This check must precede the copy and the subspan below, which would otherwise run past the end
  // of the input. An input of exactly the nonce length passes and hands the cipher an empty
  // remainder.
  if (sealed.size() < security::kChaCha20Poly1305NonceLen) {
    return std::unexpected(event_bus_security_error("Sealed payload shorter than its nonce"));
  }
  security::ChaCha20Poly1305Nonce nonce{};
  std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
  auto plain = security::chacha20_poly1305_open(encryption_key_, nonce, sealed.subspan(nonce.size()));
  if (!plain) return std::unexpected(event_bus_security_error(plain.error().to_string()));
  // The bytes are moved out of the local result, which spares a copy of the payload.
  return std::move(*plain);
}

// Runs in a fixed order: capability, topic permission, policy lookup, encryption, key check,
// signature, signer check, delivery. A failure at any step returns before delivery, so no
// subscriber sees a refused event. The context is held by reference across suspensions and must
// outlive the awaited call, while the event is owned by the coroutine.
boost::asio::awaitable<Result<void>> EventBus::publish_secure(const RequestContext& context, Event event) {
  const auto module = context.module.to_string();
  // Both permission checks come before the policy lock and the cryptography, so a denied caller
  // costs neither.
  if (!context.has("eventbus.publish")) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus publish_secure - missing capability",
                 {{"module", module}, {"topic", event.topic}, {"user_id", user_of(context)},
                  {"required_capability", "eventbus.publish"}});
    co_return std::unexpected(
        CoreError::permission_denied(fmt::format("Module '{}' lacks 'eventbus.publish' capability", module)));
  }
  if (auto allowed = check_topic_permission(context, event.topic); !allowed) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus publish_secure - topic permission failed",
                 {{"module", module}, {"topic", event.topic}, {"user_id", user_of(context)},
                  {"error", allowed.error().to_string()}});
    co_return std::unexpected(std::move(allowed.error()));
  }

  // Stays default-constructed when no pattern matches the topic, and those defaults then govern
  // the publish.
  SecurityPolicy policy;
  {
    // The read guard lives only in this block. The policy is copied out, so the lock is free again
    // before encryption, signing and delivery start.
    auto policies = co_await security_policies_->read();
    for (const auto& entry : *policies) {
      if (policy_matches(entry.first, event.topic)) {
        policy = entry.second;
        // The first match in the container's iteration order wins. Later matches are not merged
        // in, even when their pattern is more specific.
        break;
      }
    }
  }
  KYR_LOG_DEBUG(kTarget, "Applying security policy to event",
                {{"topic", event.topic}, {"require_signature", policy.require_signature},
                 {"encrypt_data", policy.encrypt_data}});

  // The event is moved here, so everything below must go through the alias on the next line, which
  // stays usable until the whole record is moved into delivery.
  SecureEvent secure{std::move(event), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto& e = secure.event;
  if (policy.encrypt_data) {
    // A fresh random nonce per event; a random-source failure fails the publish rather
    // than reuse or zero a nonce.
    security::ChaCha20Poly1305Nonce nonce{};
    if (auto drawn = security::fill_random(nonce); !drawn) {
      co_return std::unexpected(
          event_bus_security_error(fmt::format("Encryption failed: {}", drawn.error().to_string())));
    }
    // Stands in for a null payload, so such an event is sealed as zero bytes of plaintext rather
    // than skipped. Being static, it can be bound by reference without copying the real payload in
    // the other case.
    static const std::vector<std::uint8_t> kEmpty;
    const auto& plain = e.payload ? *e.payload : kEmpty;
    auto sealed = security::chacha20_poly1305_seal(encryption_key_, nonce, plain);
    if (!sealed) {
      co_return std::unexpected(
          event_bus_security_error(fmt::format("Encryption failed: {}", sealed.error().to_string())));
    }
    // The nonce goes in front of the sealed bytes because open_secure_payload cuts it off from
    // there. A change to this layout has to be made in both places.
    std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    secure.encrypted_payload = std::move(out);
    secure.encryption_key_id = encryption_key_id_;
    // Replaces the cleartext with an empty, non-null payload, so subscribers get the data only in
    // sealed form. The pointer is swapped and not the bytes, which leaves other holders of the old
    // payload unaffected. It has to follow the sealing, since the plaintext was read through a
    // reference into that payload.
    e.payload = std::make_shared<const std::vector<std::uint8_t>>();
  }
  // Placed after encryption because it compares the key id set there. A list that is present but
  // empty refuses every encrypted event.
  if (policy.allowed_encryption_keys && secure.encryption_key_id) {
    const auto& allowed = *policy.allowed_encryption_keys;
    if (std::find(allowed.begin(), allowed.end(), *secure.encryption_key_id) == allowed.end()) {
      co_return std::unexpected(event_bus_security_error(
          fmt::format("Event must be encrypted with one of: {}", fmt::format("{}", allowed))));
    }
  }
  // Signing follows encryption, so the hash covers the sealed bytes that are delivered. Whoever
  // checks a signature must feed the same fields in the same order: topic, source, time, payload,
  // sealed payload. For an encrypted event the payload is already empty and adds nothing to the
  // hash.
  if (policy.require_signature) {
    security::Blake3Hasher digest;
    digest.update(e.topic);
    digest.update(e.source.to_string());
    const auto ms = signed_millis(e.timestamp);
    std::array<std::uint8_t, 8> le{};
    // Writes the time lowest byte first whatever the byte order of the host, so the digest is the
    // same on all machines. For example, 258 milliseconds become 2, 1 and six zeros.
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(ms >> (8 * i));
    digest.update(std::span<const std::uint8_t>(le));
    if (e.payload) digest.update(std::span<const std::uint8_t>(*e.payload));
    if (secure.encrypted_payload) digest.update(std::span<const std::uint8_t>(*secure.encrypted_payload));
    const auto hash = digest.finalize();
    // The signature is made over the finished hash, not over the event's own bytes.
    const auto signature = signing_key_.sign(std::span<const std::uint8_t>(hash.data(), hash.size()));
    secure.signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
    const auto& pub = signing_key_.public_key().bytes();
    secure.signature_key_id = key_id_of(std::span<const std::uint8_t>(pub.data(), pub.size()));
  }
  // An unsigned event has no key id, which compares unequal to a named one. A policy that names a
  // signing key therefore refuses it as well as an event signed by another key.
  if (policy.signing_key_id && secure.signature_key_id != policy.signing_key_id) {
    co_return std::unexpected(
        event_bus_security_error(fmt::format("Event must be signed by key {}", *policy.signing_key_id)));
  }
  KYR_LOG_INFO(kTarget, "RBAC ALLOWED: EventBus publish_secure",
               {{"module", module}, {"topic", e.topic}, {"user_id", user_of(context)},
                {"request_id", context.request_id}, {"has_signature", secure.signature.has_value()},
                {"has_encryption", secure.encrypted_payload.has_value()}});
  // The log entry above still reads the topic through the alias, so it has to come before this
  // move.
  co_return co_await deliver_secure_event(std::move(secure));
}

// Success means that the event was offered, not that anyone received it: no subscribers, closed
// channels and full channels all end in success. The two locks are taken one after the other and
// released before the first send.
boost::asio::awaitable<Result<void>> EventBus::deliver_secure_event(SecureEvent secure) {
  // Refers into the coroutine's own parameter, so it stays valid across the suspensions below.
  const auto& topic = secure.event.topic;
  KYR_LOG_DEBUG(kTarget, fmt::format("Delivering secure event: {} from {}", topic, secure.event.source.to_string()));
  std::vector<SubscriptionId> ids;
  {
    auto trie = co_await topic_trie_->read();
    ids = trie->lookup(topic);
  }
  if (ids.empty()) {
    KYR_LOG_DEBUG(kTarget, fmt::format("No secure subscribers for event: {}", topic));
    co_return Result<void>{};
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Delivering secure event {} to {} subscribers", topic, ids.size()));
  std::vector<SecureEventSender> senders;
  {
    auto table = co_await secure_subscriptions_->read();
    for (const auto& id : ids) {
      // An id that the trie returns but this table lacks is skipped without an error, so fewer
      // senders may be reached than the count logged above. Senders are copied so that sending
      // needs no lock.
      if (const auto it = table->find(id); it != table->end()) senders.push_back(it->second.sender);
    }
  }
  for (const auto& sender : senders) {
    // The record is passed without being moved, because the next sender needs it intact. A full
    // channel loses this event for that subscriber and does not hold up the others.
    auto sent = sender.try_send(secure);
    if (sent) continue;
    if (sent.error().kind == SendError<SecureEvent>::Kind::Closed) {
      KYR_LOG_DEBUG(kTarget, "Secure channel closed - will be cleaned up");
    } else {
      KYR_LOG_WARN(kTarget, "Dropped secure event - channel full (backpressure)");
    }
  }
  co_return Result<void>{};
}

// Registers the sender in three structures under three separate locks and returns the new id. The
// context and the pattern are only borrowed, so both must stay valid until the awaited call has
// finished.
boost::asio::awaitable<Result<SubscriptionId>> EventBus::subscribe_secure(const RequestContext& context,
                                                                          std::string_view pattern,
                                                                          SecureEventSender sender) {
  const auto module = context.module.to_string();
  // Authorization comes first, so a refused caller leaves no trace in the tables.
  if (auto allowed = authorize_subscribe(context, pattern, "subscribe_secure"); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  const auto id = SubscriptionId::new_v4();
  {
    // The sender is stored before the trie learns the id. Delivery reads the trie first and the
    // table second, so an id found through this insertion already has its sender.
    auto table = co_await secure_subscriptions_->write();
    table->insert_or_assign(
        id, SecureSubscription{std::string(pattern), context.module, std::chrono::system_clock::now(), std::move(sender)});
  }
  {
    auto index = co_await pattern_index_->write();
    (*index)[std::string(pattern)].insert(id);
  }
  {
    auto trie = co_await topic_trie_->write();
    trie->insert(pattern, id);
  }
  // Done once the trie holds the new pattern. If it came earlier, a result worked out from the old
  // trie could be cached again and miss this subscriber.
  delivery_cache_->invalidate();
  KYR_LOG_INFO(kTarget, "RBAC ALLOWED: EventBus subscribe_secure",
               {{"module", module}, {"subscription_id", id.to_string()}, {"topic_pattern", pattern},
                {"user_id", user_of(context)}, {"request_id", context.request_id}});
  co_return id;
}

}  // namespace kyr::core
