/*
 * Turns mesh messages into Cap'n Proto bytes and back. An encoder fills a root struct inside
 * wire::write_root or wire::build_root through the write_ helpers, and a decoder runs a callback
 * inside wire::read_root that copies fields out through the read_ helpers, which throw WireFailure
 * on a union value they don't know. Union numbers, runtime codes and the positional initialisers
 * must stay in step on both sides. Large payloads may be referenced instead of copied, in which
 * case an OutgoingBody hands the message out as a segment table followed by its segments, and the
 * referenced memory has to live as long as the body.
 */
#include "core/mesh/transport/wire_format.hpp"

#include <capnp/any.h>
#include <fmt/format.h>

#include "core/mesh/transport/wire_reading.hpp"
#include "core/types/parse_module_id.hpp"
#include "schema/mesh.capnp.h"

namespace kyr::core::mesh {

namespace sm = schema::mesh;
using wire::bytes_of;
using wire::text_of;
using wire::Utf8Rule;
using wire::WireFailure;

namespace {

// Milliseconds of a duration, truncated.
std::uint64_t to_ms(const Duration& d) { return d.secs * 1000 + d.nanos / 1'000'000; }
// Inverse of to_ms down to the millisecond: 1500 gives 1 second and 500,000,000 nanoseconds. The
// remainder is at most 999, so the nanosecond product is at most 999,000,000 and fits 32 bits.
Duration from_ms(std::uint64_t ms) { return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)}; }

// Runtime kinds on the wire: 0 Wasm, 1 Native, 2 Process; anything else is sandboxed.
std::uint8_t runtime_code(RuntimeType type) {
  // There is no default case, which lets a compiler warn when a new RuntimeType has no code. A new
  // kind needs a matching case in runtime_of, or it would be read back as Wasm.
  switch (type) {
    case RuntimeType::Wasm: return 0;
    case RuntimeType::Native: return 1;
    case RuntimeType::Process: return 2;
  }
  // Reached only when the enum holds a value outside the three names; it is then written as Wasm.
  return 0;
}
RuntimeType runtime_of(std::uint8_t code) {
  // Codes 0, 3 and 255 alike end in the default case, so an unknown code doesn't fail the read,
  // unlike an unknown union value in read_target or read_result.
  switch (code) {
    case 1: return RuntimeType::Native;
    case 2: return RuntimeType::Process;
    default: return RuntimeType::Wasm;
  }
}

// Keeps levels 1 to 4 and replaces any other code with 2, so 0 and 9 both become 2. The check is
// made on reading only; write_service_message sends the level as it is.
std::uint8_t level_of(std::uint8_t code) { return code >= 1 && code <= 4 ? code : 2; }

// Whether a payload may become a segment of its own: large enough to be worth it, and
// starting and ending on a word, so that nothing past its end is sent.
bool referable(const Bytes& payload) {
  // A word is 8 bytes, so a length of 4096 passes the second test and 4100 does not. Size and
  // address are tested apart because a buffer of whole words can still start at an odd address. A
  // payload that fails any test is copied, which changes the cost but not the content.
  return payload.size() >= kReferencedPayloadMin && payload.size() % sizeof(capnp::word) == 0 &&
         reinterpret_cast<std::uintptr_t>(payload.data()) % sizeof(capnp::word) == 0;
}

// `reference`: a referable payload is not copied; it must outlive the message.
void write_service_message(sm::ServiceMessage::Builder b, const ServiceMessage& m, bool reference = false) {
  b.setLevel(m.level);
  // Zero on the wire means no timestamp. Since to_ms truncates, a timestamp below one millisecond
  // is also sent as 0 and comes back as absent.
  b.setTimestampMs(m.timestamp ? to_ms(*m.timestamp) : 0);
  b.setTopic(wire::text(m.topic));
  if (reference && referable(m.payload)) {
    // The orphan comes from the message that contains b, because an orphan can only be adopted
    // within its own message. It points at the payload's own memory, so the vector must not be
    // changed, moved away or freed until the message has been sent.
    b.adoptPayload(capnp::Orphanage::getForMessageContaining(b).referenceExternalData(wire::as_kj(m.payload)));
  } else {
    // Copies the payload into the message, after which m is no longer needed.
    b.setPayload(wire::as_kj(m.payload));
  }
}

ServiceMessage read_service_message(sm::ServiceMessage::Reader r, Utf8Rule rule) {
  ServiceMessage m;
  // The level is normalised here, so a decoded message holds one between 1 and 4 whatever the
  // sender wrote.
  m.level = level_of(r.getLevel());
  // 0 leaves the optional empty, matching what write_service_message puts there for a missing
  // timestamp.
  if (const auto ms = r.getTimestampMs(); ms != 0) m.timestamp = from_ms(ms);
  m.topic = text_of(r.getTopic(), rule);
  // The payload is copied out of the message, so the result doesn't depend on the received body
  // staying in memory.
  m.payload = bytes_of(r.getPayload());
  return m;
}

template <class ListBuilder>
void write_texts(ListBuilder list, const std::vector<std::string>& texts) {
  // The list must already have been initialised with texts.size() elements, since a Cap'n Proto
  // list cannot grow after it is created. Callers pass the result of an init call made with that
  // same size.
  for (unsigned i = 0; i < texts.size(); ++i) list.set(i, wire::text(texts[i]));
}

std::vector<std::string> read_texts(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> out;
  // The list goes through wire::listed before its size is used for the reservation, so a list that
  // is refused there costs no allocation.
  out.reserve(wire::listed(list).size());
  for (auto t : list) out.push_back(text_of(t, Utf8Rule::Invalid));
  return out;
}

void write_target(sm::MessageTarget::Builder b, const MessageTarget& target) {
  // Writes exactly one union member, chosen by the type the variant holds. The last branch takes
  // whatever the earlier ones don't name, at present the dynamic endpoint, so a new target type
  // needs its own branch here and its own number in read_target.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, MessageTarget::Service>) {
          b.setService(wire::text(v.name));
        } else if constexpr (std::is_same_v<V, MessageTarget::Module>) {
          b.setModule(wire::text(v.id.to_string()));
        } else if constexpr (std::is_same_v<V, MessageTarget::Broadcast>) {
          b.setBroadcast(wire::text(v.pattern));
        } else if constexpr (std::is_same_v<V, MessageTarget::Reply>) {
          // A reply target has no content; setting the member only selects it in the union.
          b.setReply();
        } else {
          b.setDynamicEndpoint(wire::text(v.endpoint_id));
        }
      },
      target.value);
}

MessageTarget read_target(sm::MessageTarget::Reader r) {
  // The discriminant is handled as a plain number because a sender with a newer schema can put a
  // value there that the generated enum lacks. The case numbers below are the union's
  // discriminants in the schema and must change with it.
  const auto which = static_cast<std::uint16_t>(r.which());
  switch (which) {
    case 0: return MessageTarget::service(text_of(r.getService(), Utf8Rule::Serialization));
    // A module target travels as the string form of its id, so it has to parse again here, not
    // merely be valid text.
    case 1: return MessageTarget::module(parse_module_id(text_of(r.getModule(), Utf8Rule::Serialization)));
    case 2: return MessageTarget::broadcast(text_of(r.getBroadcast(), Utf8Rule::Serialization));
    case 3: return MessageTarget::reply();
    case 4: return MessageTarget::dynamic_endpoint(text_of(r.getDynamicEndpoint(), Utf8Rule::Serialization));
    default:
      // The number is kept in the error text: a discriminant of 7 gives "Invalid MessageTarget
      // union: 7". The exception leaves through the wire::read_root callback, or through an
      // enclosing reader.
      throw WireFailure{TransportError::serialization(fmt::format("Invalid MessageTarget union: {}", which))};
  }
}

void write_result(sm::ServiceResult::Builder b, const ServiceResult& result, bool reference = false) {
  // The reference flag is handed down to the payloads of replies, streams and forwarded messages;
  // other text is copied in either mode. With the flag set, result must outlive the built message.
  // The last branch covers the error alternative.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ServiceResult::None>) {
          b.setNone();
        } else if constexpr (std::is_same_v<V, ServiceResult::Reply>) {
          write_service_message(b.initReply(), v.message, reference);
        } else if constexpr (std::is_same_v<V, ServiceResult::Stream>) {
          // The list is created once at its final size and then filled by index. An empty stream
          // still selects the stream member, so it reads back as a stream with no messages and not
          // as None.
          auto list = b.initStream().initMessages(static_cast<unsigned>(v.messages.size()));
          for (unsigned i = 0; i < v.messages.size(); ++i) write_service_message(list[i], v.messages[i], reference);
        } else if constexpr (std::is_same_v<V, ServiceResult::Forward>) {
          auto f = b.initForward();
          write_service_message(f.initMessage(), v.message, reference);
          write_target(f.initTarget(), v.target);
        } else if constexpr (std::is_same_v<V, ServiceResult::Deferred>) {
          auto d = b.initDeferred();
          // The delay loses whatever is finer than a millisecond: 2 seconds and 1,999,999
          // nanoseconds are sent as 2001.
          d.setDelayMs(to_ms(v.delay));
          d.setToken(wire::text(v.token));
        } else {
          b.initError().setMessage(wire::text(v.message));
        }
      },
      result.value);
}

ServiceResult read_result(sm::ServiceResult::Reader r) {
  // As in read_target, the case numbers are the discriminants written by write_result. An unknown
  // one is refused with the general format error, without naming the number.
  const auto which = static_cast<std::uint16_t>(r.which());
  switch (which) {
    case 0: return {ServiceResult::None{}};
    case 1: return {ServiceResult::Reply{read_service_message(r.getReply(), Utf8Rule::Serialization)}};
    case 2: {
      ServiceResult::Stream stream;
      for (auto m : wire::listed(r.getStream().getMessages())) {
        stream.messages.push_back(read_service_message(m, Utf8Rule::Serialization));
      }
      return {std::move(stream)};
    }
    case 3: {
      auto f = r.getForward();
      // The message is read before the target, so when both are malformed the message's failure is
      // the one reported.
      auto message = read_service_message(f.getMessage(), Utf8Rule::Serialization);
      return {ServiceResult::Forward{std::move(message), read_target(f.getTarget())}};
    }
    case 4: {
      auto d = r.getDeferred();
      // The initialiser is positional, token first and delay second, while write_result sets them
      // the other way round.
      return {ServiceResult::Deferred{text_of(d.getToken(), Utf8Rule::Serialization), from_ms(d.getDelayMs())}};
    }
    case 5: return {ServiceResult::Error{text_of(r.getError().getMessage(), Utf8Rule::Serialization)}};
    default: throw WireFailure{TransportError::invalid_message_format()};
  }
}

void write_config_entries(capnp::List<sm::ConfigEntry>::Builder list, const ModuleConfig::Settings& settings) {
  // The caller must have sized the list to settings.size(). The index is counted by hand because
  // the map's iterator gives none, and entries go out in the map's own iteration order.
  unsigned i = 0;
  for (const auto& [key, value] : settings) {
    list[i].setKey(wire::text(key));
    list[i].setValue(wire::text(value));
    ++i;
  }
}

ModuleConfig::Settings read_config_entries(capnp::List<sm::ConfigEntry>::Reader list) {
  ModuleConfig::Settings out;
  // A repeated key doesn't fail the read; the later entry wins. Entries a=1 and then a=2 leave a
  // single setting a=2.
  for (auto e : wire::listed(list)) out.insert_or_assign(text_of(e.getKey(), Utf8Rule::Invalid), text_of(e.getValue(), Utf8Rule::Invalid));
  return out;
}

void write_constraint(sm::PlacementConstraint::Builder b, const PlacementConstraint& c) {
  // The numeric limits are sent directly, the latency is cut to whole milliseconds, and the lists
  // are sized before they are filled. The last branch stands for the preferred nodes, so a new
  // constraint type needs a branch of its own and a case in read_constraint.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, PlacementConstraint::MinMemory>) {
          b.setMinMemory(v.value);
        } else if constexpr (std::is_same_v<V, PlacementConstraint::MinCPU>) {
          b.setMinCpu(v.value);
        } else if constexpr (std::is_same_v<V, PlacementConstraint::MaxLatency>) {
          b.setMaxLatencyMs(to_ms(v.value));
        } else if constexpr (std::is_same_v<V, PlacementConstraint::NodeLabels>) {
          write_texts(b.initNodeLabels(static_cast<unsigned>(v.value.size())), v.value);
        } else if constexpr (std::is_same_v<V, PlacementConstraint::AntiAffinity>) {
          auto list = b.initAntiAffinity(static_cast<unsigned>(v.value.size()));
          for (unsigned i = 0; i < v.value.size(); ++i) list.set(i, wire::text(v.value[i].to_string()));
        } else {
          write_texts(b.initPreferredNodes(static_cast<unsigned>(v.value.size())), v.value);
        }
      },
      c.value);
}

PlacementConstraint read_constraint(sm::PlacementConstraint::Reader r) {
  // The order of the cases matches the branches of write_constraint. One unknown constraint fails
  // the whole read, so a node never works from a list with a constraint silently left out.
  switch (static_cast<std::uint16_t>(r.which())) {
    case 0: return {PlacementConstraint::MinMemory{r.getMinMemory()}};
    case 1: return {PlacementConstraint::MinCPU{r.getMinCpu()}};
    case 2: return {PlacementConstraint::MaxLatency{from_ms(r.getMaxLatencyMs())}};
    case 3: return {PlacementConstraint::NodeLabels{read_texts(r.getNodeLabels())}};
    case 4: {
      PlacementConstraint::AntiAffinity out;
      // Module ids are parsed one at a time, and a text that fails its checks ends the read of the
      // entire constraint.
      for (auto t : wire::listed(r.getAntiAffinity())) out.value.push_back(parse_module_id(text_of(t, Utf8Rule::Invalid)));
      return {std::move(out)};
    }
    case 5: return {PlacementConstraint::PreferredNodes{read_texts(r.getPreferredNodes())}};
    default: throw WireFailure{TransportError::invalid_message_format()};
  }
}

void write_metadata(sm::ModuleMetadata::Builder b, const ModuleMetadata& m) {
  b.setName(wire::text(m.name));
  b.setVersion(wire::text(m.version));
  b.setRuntimeType(runtime_code(m.runtime_type));
  auto config = b.initConfig();
  // The lists are allocated with the container's size just before the helper fills them. The two
  // sizes must agree: a longer list would carry blank entries, and a shorter one would be indexed
  // past its end.
  write_config_entries(config.initSettings(static_cast<unsigned>(m.config.settings.size())), m.config.settings);
  auto sections = config.initSections(static_cast<unsigned>(m.config.sections.size()));
  unsigned i = 0;
  for (const auto& [name, entries] : m.config.sections) {
    sections[i].setName(wire::text(name));
    // Each section gets its own entry list, filled by the same helper as the top-level settings.
    write_config_entries(sections[i].initEntries(static_cast<unsigned>(entries.size())), entries);
    ++i;
  }
  write_texts(b.initProvidesServices(static_cast<unsigned>(m.provides_services.size())), m.provides_services);
  write_texts(b.initDependencies(static_cast<unsigned>(m.dependencies.size())), m.dependencies);
  b.setReplicationFactor(m.replication_factor);
  // Absent optional texts are sent as empty strings, here and for the checksum and the fingerprint
  // below. optional_text reverses this, so a value that is present but empty comes back as absent.
  b.setWasmPath(wire::text(m.wasm_path ? m.wasm_path->string() : std::string()));
  auto constraints = b.initPlacementConstraints(static_cast<unsigned>(m.placement_constraints.size()));
  for (unsigned k = 0; k < m.placement_constraints.size(); ++k) write_constraint(constraints[k], m.placement_constraints[k]);
  write_texts(b.initPlatforms(static_cast<unsigned>(m.platforms.size())), m.platforms);
  b.setBundleChecksum(wire::text(m.bundle_checksum.value_or(std::string())));
  // The size needs its own flag because 0 can be a real value: a present size of 0 sends true and
  // 0, an absent one sends false and 0.
  b.setHasBundleSize(m.bundle_size.has_value());
  b.setBundleSize(m.bundle_size.value_or(0));
  b.setSigningKeyFingerprint(wire::text(m.signing_key_fingerprint.value_or(std::string())));
  auto ext = b.initExt(static_cast<unsigned>(m.ext.size()));
  // The index was left at the number of sections by the loop above and must start again, or the
  // first ext entry would be written at the wrong place.
  i = 0;
  for (const auto& [key, value] : m.ext) {
    ext[i].setKey(wire::text(key));
    ext[i].setValue(wire::as_kj(value));
    ++i;
  }
}

std::optional<std::string> optional_text(capnp::Text::Reader t) {
  // The text is checked before the emptiness test, so malformed text fails instead of being taken
  // for a missing value.
  auto text = text_of(t, Utf8Rule::Invalid);
  if (text.empty()) return std::nullopt;
  return text;
}

ModuleMetadata read_metadata(sm::ModuleMetadata::Reader r) {
  ModuleMetadata m;
  m.name = text_of(r.getName(), Utf8Rule::Invalid);
  m.version = text_of(r.getVersion(), Utf8Rule::Invalid);
  m.runtime_type = runtime_of(r.getRuntimeType());
  // With no config in the message, settings and sections keep their defaults and the read goes on.
  if (r.hasConfig()) {
    auto config = r.getConfig();
    m.config.settings = read_config_entries(config.getSettings());
    for (auto section : wire::listed(config.getSections())) {
      auto entries = read_config_entries(section.getEntries());
      // A repeated section name replaces the earlier section as a whole; the entries of the two
      // are not merged.
      m.config.sections.insert_or_assign(text_of(section.getName(), Utf8Rule::Invalid), std::move(entries));
    }
  }
  m.provides_services = read_texts(r.getProvidesServices());
  m.dependencies = read_texts(r.getDependencies());
  m.replication_factor = r.getReplicationFactor();
  // Only a non-empty path is set, so wasm_path stays empty for modules sent without one.
  if (auto path = optional_text(r.getWasmPath())) m.wasm_path = std::filesystem::path(*path);
  for (auto c : wire::listed(r.getPlacementConstraints())) m.placement_constraints.push_back(read_constraint(c));
  m.platforms = read_texts(r.getPlatforms());
  m.bundle_checksum = optional_text(r.getBundleChecksum());
  // The number is looked at only when the flag is set; without it the size stays absent, whatever
  // the field holds.
  if (r.getHasBundleSize()) m.bundle_size = r.getBundleSize();
  m.signing_key_fingerprint = optional_text(r.getSigningKeyFingerprint());
  // Later entries replace earlier ones with the same key, as in read_config_entries, but the
  // values are raw bytes and get no text check.
  for (auto e : wire::listed(r.getExt())) m.ext.insert_or_assign(text_of(e.getKey(), Utf8Rule::Invalid), bytes_of(e.getValue()));
  return m;
}

// A metadata failure of any kind makes the whole record unreadable.
ModuleMetadata read_metadata_whole(sm::ModuleMetadata::Reader r) {
  // Hides which field failed, so a bad module id and an unknown constraint give the same error to
  // the caller. Only WireFailure is translated; an exception from Cap'n Proto itself passes
  // through unchanged.
  try {
    return read_metadata(r);
  } catch (const WireFailure&) {
    throw WireFailure{TransportError::invalid_message_format()};
  }
}

// Envelope pointers 0 to 8 and the two data fields, copied without looking at them.
template <class From>
void copy_envelope(sm::EventEnvelope::Builder to, From from) {
  // Both event directions pass through this list. A field added to the envelope has to be added
  // here too, or it would be dropped on sending and on receiving.
  to.setText0(from.getText0());
  to.setData1(from.getData1());
  to.setText2(from.getText2());
  to.setWord0(from.getWord0());
  to.setText3(from.getText3());
  to.setByte8(from.getByte8());
  to.setText4(from.getText4());
  to.setData5(from.getData5());
  to.setText6(from.getText6());
  to.setData7(from.getData7());
  to.setText8(from.getText8());
}

}  // namespace

TransportResult<Bytes> serialize_message(capnp::MessageBuilder& message) { return wire::to_bytes(message); }

// --- Bodies on their way out ----------------------------------------------------------

OutgoingBody::OutgoingBody(Bytes bytes) : bytes_(std::move(bytes)), view_(bytes_) {}

// Leaves the view unset; size and pieces look at built_ first, so a body made this way is
// described by its segments alone. Sharing the pointer keeps those segments alive.
OutgoingBody::OutgoingBody(std::shared_ptr<const Built> built) : built_(std::move(built)) {}

// Makes a body that owns nothing: it starts from empty bytes and then points the view at the
// caller's memory, which must stay valid and unchanged while the body or its pieces are in use.
OutgoingBody OutgoingBody::view(std::span<const std::uint8_t> bytes) {
  OutgoingBody out{Bytes{}};
  out.view_ = bytes;
  return out;
}

// For a built message the stored total is used, so the pieces need not be gathered to learn the
// length.
std::size_t OutgoingBody::size() const { return built_ ? built_->size : view_.size(); }

OutgoingBody::Pieces OutgoingBody::pieces() const {
  // A body of plain bytes is a single piece, even when it is empty.
  if (!built_) return Pieces{view_};
  Pieces out;
  // One slot more than there are segments, for the table that goes in front.
  out.reserve(built_->segments.size() + 1);
  // The table must come first, since a Cap'n Proto stream states the number and sizes of its
  // segments before their content. It is held as 32-bit numbers and viewed as bytes, so 4 numbers
  // make a piece of 16 bytes. The pieces only point into built_, so the body has to outlive them.
  out.emplace_back(reinterpret_cast<const std::uint8_t*>(built_->table.data()),
                   built_->table.size() * sizeof(std::uint32_t));
  out.insert(out.end(), built_->segments.begin(), built_->segments.end());
  return out;
}

void OutgoingBody::append_to(std::vector<std::uint8_t>& out) const {
  // Makes room for the whole body at once, so the loop over the pieces doesn't reallocate. What
  // out already holds is kept, and the body follows it.
  out.reserve(out.size() + size());
  for (const auto piece : pieces()) out.insert(out.end(), piece.begin(), piece.end());
}

// --- Raft kinds ---------------------------------------------------------------------

TransportResult<Bytes> encode_append_entries(const AppendEntriesRequest& request) {
  return wire::write_root<sm::AppendEntries>([&](sm::AppendEntries::Builder root) {
    root.setTerm(request.term);
    root.setLeaderId(wire::text(request.leader_id));
    root.setPrevLogIndex(request.prev_log_index);
    root.setPrevLogTerm(request.prev_log_term);
    root.setLeaderCommit(request.leader_commit);
    // The entry list has a fixed size from here on and is filled in request order. With no entries
    // it is an empty list, and the term and commit fields still carry their values.
    auto entries = root.initEntries(static_cast<unsigned>(request.entries.size()));
    for (unsigned i = 0; i < request.entries.size(); ++i) {
      const auto& e = request.entries[i];
      entries[i].setTerm(e.term);
      entries[i].setIndex(e.index);
      entries[i].setEntryType(e.entry_type);
      entries[i].setData(wire::as_kj(e.data));
      entries[i].setContext(wire::as_kj(e.context));
    }
  });
}

TransportResult<AppendEntriesRequest> decode_append_entries(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::AppendEntries, AppendEntriesRequest>(
      body, [](sm::AppendEntries::Reader r) -> TransportResult<AppendEntriesRequest> {
        AppendEntriesRequest out;
        const auto entries = wire::listed(r.getEntries());
        const auto leader_id = r.getLeaderId();
        // Checked before anything is copied out.
        wire::DistinctBlobs blobs;
        // Pointers in a Cap'n Proto message can share the same bytes, so a short body could unfold
        // into far larger copies. Each text or data field that is copied below is registered
        // first: with two entries that makes five, the leader id and two per entry. A new field of
        // that sort must be added here as well.
        blobs.add(leader_id);
        for (auto e : entries) {
          blobs.add(e.getData());
          blobs.add(e.getContext());
        }
        blobs.check();
        out.entries.reserve(entries.size());
        for (auto e : entries) {
          // The initialiser is positional and starts with data and context, while the encoder sets
          // term and index first. Reordering MeshLogEntry means reordering this line.
          out.entries.push_back(
              MeshLogEntry{bytes_of(e.getData()), bytes_of(e.getContext()), e.getTerm(), e.getIndex(), e.getEntryType()});
        }
        out.leader_id = text_of(leader_id, Utf8Rule::Invalid);
        out.term = r.getTerm();
        out.prev_log_index = r.getPrevLogIndex();
        out.prev_log_term = r.getPrevLogTerm();
        out.leader_commit = r.getLeaderCommit();
        return out;
      });
}

TransportResult<Bytes> encode_request_vote(const VoteRequest& request) {
  return wire::write_root<sm::RequestVote>([&](sm::RequestVote::Builder root) {
    // The last log position goes out as index, term and leader number. The two flags travel with
    // it, so the receiver can tell a pre-vote from a real one.
    root.setTerm(request.term);
    root.setCandidateId(wire::text(request.candidate_id));
    root.setLastLogIndex(request.last_log_index);
    root.setLastLogTerm(request.last_log_term);
    root.setLastLogLeader(request.last_log_leader);
    root.setPreVote(request.pre_vote);
    root.setDisruptLeader(request.disrupt_leader);
  });
}

TransportResult<VoteRequest> decode_request_vote(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::RequestVote, VoteRequest>(body, [](sm::RequestVote::Reader r) -> TransportResult<VoteRequest> {
    VoteRequest out;
    // The candidate id is the only field that can fail a text check; the others are plain numbers
    // and flags.
    out.candidate_id = text_of(r.getCandidateId(), Utf8Rule::Invalid);
    out.term = r.getTerm();
    out.last_log_index = r.getLastLogIndex();
    out.last_log_term = r.getLastLogTerm();
    out.last_log_leader = r.getLastLogLeader();
    out.pre_vote = r.getPreVote();
    out.disrupt_leader = r.getDisruptLeader();
    return out;
  });
}

TransportResult<Bytes> encode_install_snapshot(const InstallSnapshotRequest& request) {
  return wire::write_root<sm::InstallSnapshot>([&](sm::InstallSnapshot::Builder root) {
    root.setTerm(request.term);
    root.setLeaderId(wire::text(request.leader_id));
    root.setLastIncludedIndex(request.last_included_index);
    root.setLastIncludedTerm(request.last_included_term);
    root.setData(wire::as_kj(request.data));
    root.setConfIndex(request.conf_index);
    root.setOffset(request.offset);
    root.setTotalLen(request.total_len);
    root.setLast(request.last);
    // Servers are written by index into a list sized up front, each with its number, address and
    // role.
    auto servers = root.initServers(static_cast<unsigned>(request.servers.size()));
    for (unsigned i = 0; i < request.servers.size(); ++i) {
      servers[i].setId(request.servers[i].id);
      servers[i].setAddress(wire::text(request.servers[i].address));
      servers[i].setRole(request.servers[i].role);
    }
  });
}

TransportResult<InstallSnapshotHead> decode_install_snapshot(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::InstallSnapshot, InstallSnapshotHead>(
      body, [](sm::InstallSnapshot::Reader r) -> TransportResult<InstallSnapshotHead> {
        // Reads only the term and the leader id and leaves the snapshot data and the servers
        // untouched, so the answer costs no copy of the data. decode_install_snapshot_request
        // reads the full message.
        return InstallSnapshotHead{r.getTerm(), text_of(r.getLeaderId(), Utf8Rule::Invalid)};
      });
}

TransportResult<InstallSnapshotHead> decode_raft_head(std::span<const std::uint8_t> body) {
  // Kinds 2, 3 and 4 all keep the term in their first word and the sender at pointer 0.
  return wire::read_root<capnp::AnyStruct, InstallSnapshotHead>(
      body, [](capnp::AnyStruct::Reader r) -> TransportResult<InstallSnapshotHead> {
        InstallSnapshotHead head;
        const auto data = r.getDataSection();
        // Puts the term together from little-endian bytes: 5 followed by 1 gives 5 + 256 = 261. A
        // sender may leave a short data section, and the bytes it lacks count as zero, as Cap'n
        // Proto treats absent fields.
        for (std::size_t i = 0; i < 8 && i < data.size(); ++i) head.term |= std::uint64_t{data[i]} << (8 * i);
        const auto pointers = r.getPointerSection();
        // A missing or null pointer is accepted and leaves leader_id at its default. The test
        // comes first so that pointer 0 isn't read from a struct that has no pointers.
        if (pointers.size() > 0 && !pointers[0].isNull()) {
          head.leader_id = text_of(pointers[0].getAs<capnp::Text>(), Utf8Rule::Invalid);
        }
        return head;
      });
}

TransportResult<InstallSnapshotRequest> decode_install_snapshot_request(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::InstallSnapshot, InstallSnapshotRequest>(
      body, [](sm::InstallSnapshot::Reader r) -> TransportResult<InstallSnapshotRequest> {
        const auto leader_id = r.getLeaderId();
        const auto data = r.getData();
        const auto servers = wire::listed(r.getServers());
        wire::DistinctBlobs blobs;
        // Same check as in decode_append_entries, made before the snapshot data is copied: the
        // leader id, the data and one address per server are registered, so three servers make
        // five fields.
        blobs.add(leader_id);
        blobs.add(data);
        for (auto server : servers) blobs.add(server.getAddress());
        blobs.check();
        // The first five members are set by position and must follow the order of
        // InstallSnapshotRequest; the rest are assigned by name below.
        InstallSnapshotRequest out{r.getTerm(), text_of(leader_id, Utf8Rule::Invalid), r.getLastIncludedIndex(),
                                   r.getLastIncludedTerm(), bytes_of(data)};
        out.conf_index = r.getConfIndex();
        out.offset = r.getOffset();
        out.total_len = r.getTotalLen();
        out.last = r.getLast();
        out.servers.reserve(servers.size());
        for (auto server : servers) {
          out.servers.push_back(RaftServer{server.getId(), text_of(server.getAddress(), Utf8Rule::Invalid), server.getRole()});
        }
        return out;
      });
}

TransportResult<Bytes> encode_append_entries_reply(const AppendEntriesResponse& reply) {
  return wire::write_root<sm::AppendEntriesReply>([&](sm::AppendEntriesReply::Builder root) {
    root.setTerm(reply.term);
    root.setSuccess(reply.success);
    root.setMatchedIndex(reply.matched_index);
    root.setRejected(reply.rejected);
    root.setLastLogIndex(reply.last_log_index);
  });
}

TransportResult<AppendEntriesResponse> decode_append_entries_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::AppendEntriesReply, AppendEntriesResponse>(
      body, [](sm::AppendEntriesReply::Reader r) -> TransportResult<AppendEntriesResponse> {
        // The members are positional and their order differs from the setters in the encoder: the
        // matched index comes before the success flag here. Check against AppendEntriesResponse
        // before moving any of them.
        return AppendEntriesResponse{r.getTerm(), r.getMatchedIndex(), r.getSuccess(), r.getRejected(), r.getLastLogIndex()};
      });
}

TransportResult<Bytes> encode_vote_reply(const VoteResponse& reply) {
  return wire::write_root<sm::RequestVoteReply>([&](sm::RequestVoteReply::Builder root) {
    root.setTerm(reply.term);
    root.setVoteGranted(reply.vote_granted);
    root.setPreVote(reply.pre_vote);
  });
}

TransportResult<VoteResponse> decode_vote_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::RequestVoteReply, VoteResponse>(
      body, [](sm::RequestVoteReply::Reader r) -> TransportResult<VoteResponse> {
        // Two neighbouring flags are set by position, so swapping them would still compile and
        // would turn a pre-vote mark into a granted vote.
        return VoteResponse{r.getTerm(), r.getVoteGranted(), r.getPreVote()};
      });
}

TransportResult<Bytes> encode_install_snapshot_reply(const InstallSnapshotResponse& reply) {
  return wire::write_root<sm::InstallSnapshotReply>([&](sm::InstallSnapshotReply::Builder root) {
    root.setTerm(reply.term);
    root.setSuccess(reply.success);
    root.setRejected(reply.rejected);
    root.setLastLogIndex(reply.last_log_index);
  });
}

TransportResult<InstallSnapshotResponse> decode_install_snapshot_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::InstallSnapshotReply, InstallSnapshotResponse>(
      body, [](sm::InstallSnapshotReply::Reader r) -> TransportResult<InstallSnapshotResponse> {
        // Success and rejected are neighbouring flags set by position; the compiler wouldn't
        // notice if they were exchanged.
        return InstallSnapshotResponse{r.getTerm(), r.getSuccess(), r.getRejected(), r.getLastLogIndex()};
      });
}

// --- Application kinds --------------------------------------------------------------

TransportResult<Bytes> encode_forwarded_registration(const ForwardedRegistration& request) {
  return wire::write_root<sm::ForwardedRegistration>([&](sm::ForwardedRegistration::Builder root) {
    root.setService(wire::text(request.service));
    root.setTargetNode(wire::text(request.target_node));
    // The metadata is written straight into the nested struct of this message, using the same
    // helper as the standalone record further down.
    write_metadata(root.initMetadata(), request.metadata);
    root.setCorrelationId(wire::text(request.correlation_id));
  });
}

TransportResult<ForwardedRegistration> decode_forwarded_registration(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::ForwardedRegistration, ForwardedRegistration>(
      body, [](sm::ForwardedRegistration::Reader r) -> TransportResult<ForwardedRegistration> {
        ForwardedRegistration out;
        out.service = text_of(r.getService(), Utf8Rule::Invalid);
        out.target_node = text_of(r.getTargetNode(), Utf8Rule::Invalid);
        // A fault inside the metadata becomes the general format error, while a fault in the texts
        // around it keeps its own error.
        out.metadata = read_metadata_whole(r.getMetadata());
        out.correlation_id = text_of(r.getCorrelationId(), Utf8Rule::Invalid);
        return out;
      });
}

TransportResult<Bytes> encode_forwarded_registration_reply(const ForwardedRegistrationResult& reply) {
  return wire::write_root<sm::ForwardedRegistrationReply>([&](sm::ForwardedRegistrationReply::Builder root) {
    root.setSuccess(reply.success);
    root.setError(wire::text(reply.message));
    root.setCorrelationId(wire::text(reply.correlation_id));
  });
}

TransportResult<ForwardedRegistrationResult> decode_forwarded_registration_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::ForwardedRegistrationReply, ForwardedRegistrationResult>(
      body, [](sm::ForwardedRegistrationReply::Reader r) -> TransportResult<ForwardedRegistrationResult> {
        // This reply is checked with the Serialization rule, whereas the request it answers is
        // checked with Invalid. The event and registry pairs below split the same way.
        return ForwardedRegistrationResult{r.getSuccess(), text_of(r.getError(), Utf8Rule::Serialization),
                                           text_of(r.getCorrelationId(), Utf8Rule::Serialization)};
      });
}

namespace {

void write_service_request(sm::ServiceRequest::Builder root, const ServiceRequest& request, bool reference) {
  // The timeout comes from a constant, not from the request, and decode_service_request doesn't
  // hand it on to its caller.
  root.setTimeoutMs(kServiceRequestTimeoutMs);
  root.setCorrelationId(wire::text(request.correlation_id));
  root.setService(wire::text(request.service));
  write_service_message(root.initMessage(), request.message, reference);
}

void write_service_reply(sm::ServiceReply::Builder root, const std::string& correlation_id,
                         const ServiceResult& result, bool reference) {
  root.setCorrelationId(wire::text(correlation_id));
  // The result is the only part that can hold references; the correlation id is copied, so it may
  // go away once encoding is done.
  write_result(root.initResult(), result, reference);
}

}  // namespace

TransportResult<Bytes> encode_service_request(const ServiceRequest& request) {
  // Passing false copies the payload, so the returned bytes stand alone and the request may be
  // freed at once.
  return wire::write_root<sm::ServiceRequest>(
      [&](sm::ServiceRequest::Builder root) { write_service_request(root, request, false); });
}

TransportResult<OutgoingBody> encode_service_request_body(const ServiceRequest& request) {
  // Payloads may be referenced here, and the null first argument means that nobody is asked to
  // keep them alive. The caller must therefore hold the request unchanged until the body is no
  // longer used.
  return wire::build_root<sm::ServiceRequest>(
      nullptr, [&](sm::ServiceRequest::Builder root) { write_service_request(root, request, true); });
}

TransportResult<OutgoingBody> encode_service_reply_body(const std::string& correlation_id, ServiceResult result) {
  // The result is moved into shared storage that travels with the body, so its payloads stay in
  // place for as long as the segments refer to them. This is why the function takes it by value,
  // and why the caller has nothing to keep.
  auto kept = std::make_shared<const ServiceResult>(std::move(result));
  // Taken before kept is moved from, since the pointer is null afterwards. The object itself
  // doesn't move, so the reference stays good inside the callback.
  const ServiceResult& referenced = *kept;
  return wire::build_root<sm::ServiceReply>(std::move(kept), [&](sm::ServiceReply::Builder root) {
    write_service_reply(root, correlation_id, referenced, true);
  });
}

TransportResult<ServiceRequest> decode_service_request(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::ServiceRequest, ServiceRequest>(
      body, [](sm::ServiceRequest::Reader r) -> TransportResult<ServiceRequest> {
        ServiceRequest out;
        // Both sides of a service call use the Serialization rule, for the ids and for the
        // message's topic.
        out.correlation_id = text_of(r.getCorrelationId(), Utf8Rule::Serialization);
        out.service = text_of(r.getService(), Utf8Rule::Serialization);
        out.message = read_service_message(r.getMessage(), Utf8Rule::Serialization);
        return out;
      });
}

TransportResult<Bytes> encode_service_reply(const std::string& correlation_id, const ServiceResult& result) {
  // The copying counterpart of encode_service_reply_body: the result is only borrowed for the
  // call.
  return wire::write_root<sm::ServiceReply>(
      [&](sm::ServiceReply::Builder root) { write_service_reply(root, correlation_id, result, false); });
}

TransportResult<MeshMessage> decode_service_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::ServiceReply, MeshMessage>(
      body, [](sm::ServiceReply::Reader r) -> TransportResult<MeshMessage> {
        auto correlation_id = text_of(r.getCorrelationId(), Utf8Rule::Serialization);
        auto result = read_result(r.getResult());
        // An error result becomes a RemoteError holding just the message, so a caller that needs
        // the correlation id finds it only on the other path. The id is read before this point, so
        // a malformed one fails error replies too.
        if (auto* error = std::get_if<ServiceResult::Error>(&result.value)) {
          return MeshMessage{RemoteError{std::move(error->message)}};
        }
        return MeshMessage{ServiceResponse{std::move(correlation_id), std::move(result)}};
      });
}

TransportResult<Bytes> encode_event_publication(const EventPublication& publication) {
  static const Bytes kNone;
  // A missing envelope is treated as an empty one, so both end in the same error below. The static
  // object gives the reference something to bind to that outlives the statement.
  const Bytes& envelope = publication.envelope ? *publication.envelope : kNone;
  // The envelope is read with the same limits as any received body.
  std::vector<capnp::word> words((envelope.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
  // The copy gives the reader word-aligned memory, which a byte vector need not provide. The word
  // count is rounded up so the copy always fits: 20 bytes take (20 + 7) / 8 = 3 words. Empty input
  // skips the call, because its data pointer may be null.
  if (!envelope.empty()) std::memcpy(words.data(), envelope.data(), envelope.size());
  capnp::ReaderOptions options;
  // The traversal limit depends on the envelope's size in words, so it is worked out from the word
  // vector and not from the byte count.
  options.traversalLimitInWords = wire::traversal_words_for(words.size());
  options.nestingLimit = wire::kNestingLimit;
  // Held in an optional so that it can be constructed inside the first try block and still be used
  // in the second. It reads words in place, so that vector must outlive it.
  std::optional<capnp::FlatArrayMessageReader> reader;
  try {
    // Lengths such as 0 or 20 are refused here, so the zero padding added by the rounding never
    // reaches the reader. The error names the original byte count.
    if (envelope.empty() || envelope.size() % sizeof(capnp::word) != 0) {
      return std::unexpected(TransportError::serialization(
          fmt::format("Failed to deserialize event envelope: message of {} bytes is not whole words", envelope.size())));
    }
    reader.emplace(kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
  } catch (const kj::Exception& e) {
    return std::unexpected(
        TransportError::serialization(fmt::format("Failed to deserialize event envelope: {}", e.getDescription().cStr())));
  }
  // Cap'n Proto follows pointers only when a field is read, so a damaged envelope can pass the
  // constructor above and throw during the copy. The second block gives that case its own message.
  try {
    // The first segment is 1024 words, or 8 KiB; the builder allocates further segments if the
    // event needs more.
    capnp::MallocMessageBuilder message(1024);
    auto root = message.initRoot<sm::EventPublication>();
    root.setCorrelationId(wire::text(publication.correlation_id));
    auto source = reader->getRoot<sm::EventEnvelope>();
    // The envelope is rebuilt field by field inside the publication, so what goes out has the
    // layout of this schema and not the raw bytes the caller supplied.
    copy_envelope(root.initEnvelope(), source);
    return wire::to_bytes(message);
  } catch (const kj::Exception& e) {
    return std::unexpected(
        TransportError::serialization(fmt::format("Invalid event envelope: {}", e.getDescription().cStr())));
  }
}

TransportResult<EventPublication> decode_event_publication(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::EventPublication, EventPublication>(
      body, [](sm::EventPublication::Reader r) -> TransportResult<EventPublication> {
        EventPublication out;
        out.correlation_id = text_of(r.getCorrelationId(), Utf8Rule::Invalid);
        capnp::MallocMessageBuilder rebuilt(1024);
        // The envelope is nested in the received body, so it is copied into a message of its own.
        // The outcome is a complete standalone message, the form that encode_event_publication
        // expects when the event is sent on.
        copy_envelope(rebuilt.initRoot<sm::EventEnvelope>(), r.getEnvelope());
        auto bytes = wire::to_bytes(rebuilt);
        // A failure to serialise the rebuilt envelope is returned, not thrown, with the inner
        // error added to the text.
        if (!bytes) {
          return std::unexpected(TransportError::serialization("Event serialization failed: " + bytes.error().to_string()));
        }
        // The bytes are shared and constant, so passing the event on to several holders needs no
        // further copy of the envelope.
        out.envelope = std::make_shared<const Bytes>(std::move(*bytes));
        return out;
      });
}

TransportResult<Bytes> encode_event_publication_reply(const EventPublicationAck& reply) {
  return wire::write_root<sm::EventPublicationReply>([&](sm::EventPublicationReply::Builder root) {
    root.setSuccess(reply.success);
    root.setCorrelationId(wire::text(reply.correlation_id));
    root.setError(wire::text(reply.message));
  });
}

TransportResult<EventPublicationAck> decode_event_publication_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::EventPublicationReply, EventPublicationAck>(
      body, [](sm::EventPublicationReply::Reader r) -> TransportResult<EventPublicationAck> {
        // The correlation id comes first in this initialiser, although the encoder sets the
        // success flag first.
        return EventPublicationAck{text_of(r.getCorrelationId(), Utf8Rule::Serialization), r.getSuccess(),
                                   text_of(r.getError(), Utf8Rule::Serialization)};
      });
}

TransportResult<Bytes> encode_registry_query(const RegistryQuery& request) {
  return wire::write_root<sm::RegistryQuery>([&](sm::RegistryQuery::Builder root) {
    root.setModuleId(wire::text(request.module_id));
    root.setCorrelationId(wire::text(request.correlation_id));
  });
}

TransportResult<RegistryQuery> decode_registry_query(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::RegistryQuery, RegistryQuery>(
      body, [](sm::RegistryQuery::Reader r) -> TransportResult<RegistryQuery> {
        // Module id and correlation id are both strings set by position, so exchanging them would
        // compile and send the query to the wrong name.
        return RegistryQuery{text_of(r.getModuleId(), Utf8Rule::Invalid), text_of(r.getCorrelationId(), Utf8Rule::Invalid)};
      });
}

TransportResult<Bytes> encode_registry_query_reply(const RegistryQueryResult& reply) {
  return wire::write_root<sm::RegistryQueryReply>([&](sm::RegistryQueryReply::Builder root) {
    // Result and error are both written whatever found says; the receiver gets all three and
    // decides by the flag.
    root.setFound(reply.found);
    root.setResult(wire::text(reply.result));
    root.setError(wire::text(reply.error));
    root.setCorrelationId(wire::text(reply.correlation_id));
  });
}

TransportResult<RegistryQueryResult> decode_registry_query_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::RegistryQueryReply, RegistryQueryResult>(
      body, [](sm::RegistryQueryReply::Reader r) -> TransportResult<RegistryQueryResult> {
        // Three strings follow the flag by position: result, error, correlation id. Their order
        // has to match RegistryQueryResult.
        return RegistryQueryResult{r.getFound(), text_of(r.getResult(), Utf8Rule::Serialization),
                                   text_of(r.getError(), Utf8Rule::Serialization),
                                   text_of(r.getCorrelationId(), Utf8Rule::Serialization)};
      });
}

TransportResult<Bytes> encode_registry_write(const RegistryWrite& request) {
  return wire::write_root<sm::RegistryWrite>([&](sm::RegistryWrite::Builder root) {
    // The payload is carried as text, so it must satisfy the text check on the receiving side;
    // binary content would need another field type.
    root.setPayload(wire::text(request.payload));
    root.setCorrelationId(wire::text(request.correlation_id));
  });
}

TransportResult<RegistryWrite> decode_registry_write(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::RegistryWrite, RegistryWrite>(
      body, [](sm::RegistryWrite::Reader r) -> TransportResult<RegistryWrite> {
        return RegistryWrite{text_of(r.getPayload(), Utf8Rule::Invalid), text_of(r.getCorrelationId(), Utf8Rule::Invalid)};
      });
}

TransportResult<Bytes> encode_registry_write_reply(const RegistryWriteResult& reply) {
  return wire::write_root<sm::RegistryWriteReply>([&](sm::RegistryWriteReply::Builder root) {
    root.setSuccess(reply.success);
    root.setError(wire::text(reply.error));
    root.setCorrelationId(wire::text(reply.correlation_id));
  });
}

TransportResult<RegistryWriteResult> decode_registry_write_reply(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::RegistryWriteReply, RegistryWriteResult>(
      body, [](sm::RegistryWriteReply::Reader r) -> TransportResult<RegistryWriteResult> {
        // Positional again: the success flag, then the error, then the correlation id.
        return RegistryWriteResult{r.getSuccess(), text_of(r.getError(), Utf8Rule::Serialization),
                                   text_of(r.getCorrelationId(), Utf8Rule::Serialization)};
      });
}

// --- Nested records on their own ----------------------------------------------------

TransportResult<Bytes> encode_module_metadata_message(const ModuleMetadata& metadata) {
  // Uses the same helper as the forwarded registration, so both forms of the record carry the same
  // fields; a change to write_metadata affects both.
  return wire::write_root<sm::ModuleMetadata>([&](sm::ModuleMetadata::Builder root) { write_metadata(root, metadata); });
}

TransportResult<ModuleMetadata> decode_module_metadata_message(std::span<const std::uint8_t> body) {
  // Goes through the wrapper and not read_metadata itself, so a bad standalone record gives the
  // same error as one nested in a registration.
  return wire::read_root<sm::ModuleMetadata, ModuleMetadata>(
      body, [](sm::ModuleMetadata::Reader r) -> TransportResult<ModuleMetadata> { return read_metadata_whole(r); });
}

TransportResult<Bytes> encode_message_target_message(const MessageTarget& target) {
  return wire::write_root<sm::MessageTarget>([&](sm::MessageTarget::Builder root) { write_target(root, target); });
}

TransportResult<MessageTarget> decode_message_target_message(std::span<const std::uint8_t> body) {
  return wire::read_root<sm::MessageTarget, MessageTarget>(
      body, [](sm::MessageTarget::Reader r) -> TransportResult<MessageTarget> { return read_target(r); });
}

TransportResult<Bytes> encode_service_result_message(const ServiceResult& result) {
  // Leaves the reference flag at its default of false, so payloads are copied and the bytes don't
  // depend on the result afterwards.
  return wire::write_root<sm::ServiceResult>([&](sm::ServiceResult::Builder root) { write_result(root, result); });
}

TransportResult<ServiceResult> decode_service_result_message(std::span<const std::uint8_t> body) {
  // Unlike decode_service_reply, this keeps an error as a ServiceResult::Error and returns it as
  // an ordinary value.
  return wire::read_root<sm::ServiceResult, ServiceResult>(
      body, [](sm::ServiceResult::Reader r) -> TransportResult<ServiceResult> { return read_result(r); });
}

}  // namespace kyr::core::mesh
