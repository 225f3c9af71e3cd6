// sendMessage: a JSON payload to a module's service through the message bus, encoded as
// the provider declared it, and the answer back as JSON.
#include <fmt/format.h>

#include <map>

#include "core/bridge/capnp_to_json.hpp"
#include "core/bridge/json_to_capnp.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/tarn/manifest_sections.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/admin/declared_services.hpp"

namespace kyr::host::admin {

namespace {

// Used when the request has no "timeout" or one that is not a non-negative integer; in
// milliseconds, like the parameter itself.
constexpr std::uint64_t kDefaultTimeoutMs = 5000;

// A key absent from the record gives nullopt, while a key holding no bytes gives an empty string.
// Both declaration readers below depend on that difference to return early before any parsing.
std::optional<std::string> ext_text(const core::registry::ModuleMetadata& record, const std::string& key) {
  const auto it = record.ext.find(key);
  if (it == record.ext.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

// With the replace handler, a string holding invalid UTF-8 is written with replacement characters.
// The default strict handler would throw out of the coroutine instead of letting it answer with an
// error reply.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The answer's bytes as JSON: the declared output type, else JSON text, else a marker.
Json answer_json(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& output,
                 const core::tarn::TypeDefinitions& types) {
  // The declared type is tried first, since encoded bytes are not JSON text. A type name absent
  // from the definitions, or a failed decode, is no error here: control falls through to the text
  // parse.
  if (output) {
    if (auto def = types.find(*output); def != types.end()) {
      if (auto decoded = core::bridge::capnp_to_json(bytes, *output, def->second, types)) return std::move(*decoded);
    }
  }
  // The final false turns exceptions off, so bad input yields a discarded value to test for. Empty
  // bytes are discarded too and end as the "raw" marker, while the text null parses and is
  // returned as null.
  auto parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  return Json{{"raw", "binary response"}};
}

}  // namespace

// A record without the section and a section that does not parse both give an empty map.
// send_message then finds no input type and sends the payload as JSON text, so unreadable
// declarations do not end the request.
core::tarn::TypeDefinitions read_declared_types(const core::registry::ModuleMetadata& record) {
  const auto text = ext_text(record, "tarn_types");
  if (!text) return {};
  core::tarn::TypeDefinitions out;
  auto read = core::record::read_json_text(
      *text, [&](core::record::Deserializer& d) { return core::tarn::read_types_section(d, out); });
  // Drops whatever the reader had already put into out, so callers get the whole section or
  // nothing.
  if (!read) return {};
  return out;
}

// An absent or unreadable section gives an empty map, which send_message treats as a service with
// no declaration: the method name goes unchecked and the payload stays JSON text.
std::unordered_map<std::string, core::tarn::ServiceDefinition> read_declared_services(
    const core::registry::ModuleMetadata& record) {
  const auto text = ext_text(record, "tarn_services");
  if (!text) return {};
  auto read = core::record::from_json_text<std::unordered_map<std::string, core::tarn::ServiceDefinition>>(*text);
  if (!read) return {};
  return std::move(*read);
}

// Lets callers look up a method the same way for both kinds of declaration. A service that lists
// no methods gets a single one named "call", built from the service's own input, output and
// errors. That name must stay equal to the default in send_message, or requests without
// "call_method" would be refused for such services.
core::tarn::MethodMap effective_methods(const core::tarn::ServiceDefinition& service) {
  if (!service.methods.empty()) return service.methods;
  return core::tarn::MethodMap{
      {"call", core::tarn::MethodDefinition{service.description, service.input, service.output, service.errors, {}}}};
}

// Picks a provider, reads its declarations, encodes the payload by the declared input type, sends
// it on the bus, and decodes the answer by the declared output type. Anything undeclared travels
// as JSON text.
Reply send_message(const Json& request, const AdminSession& session, Context context) {
  (void)session;
  const auto service = string_param(request, "service");
  if (!service) co_return error_reply("Missing 'service' parameter");
  const auto call_method = string_param(request, "call_method");
  Json payload = Json::object();
  // An absent payload becomes an empty object, but an explicit null or any other JSON value is
  // kept as given.
  if (auto it = request.find("payload"); it != request.end()) payload = *it;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  if (auto it = request.find("timeout"); it != request.end()) {
    // The parser stores non-negative integers as unsigned; the signed branch accepts a Json value
    // built in code from a signed number. Negative, fractional and text values keep the default,
    // while 0 is taken as given.
    if (it->is_number_unsigned()) {
      timeout_ms = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      timeout_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  std::optional<std::map<std::string, std::string>> headers;
  // Headers stay unset unless "metadata" is an object; an empty object gives a set but empty map.
  // Entries whose value is not a string are left out without failing the request.
  if (auto it = request.find("metadata"); it != request.end() && it->is_object()) {
    headers.emplace();
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) headers->emplace(key, value.get<std::string>());
    }
  }
  // Service "auth" with call_method "verify" gives the topic "auth.verify"; without a method the
  // topic is just "auth", although the declaration lookup still uses "call".
  const std::string topic = call_method ? fmt::format("{}.{}", *service, *call_method) : *service;
  const std::string method_name = call_method.value_or("call");
  KYR_LOG_DEBUG(kAdminServiceTarget,
                fmt::format("sendMessage: service={}, call_method={}, topic={}, timeout={}ms", *service,
                            call_method ? fmt::format("Some(\"{}\")", *call_method) : std::string("None"), topic,
                            timeout_ms));
  if (!context->registry || !context->message_bus) co_return error_reply("Message send failed: message bus unavailable");
  auto& registry = *context->registry;

  auto providers = co_await registry.find_providers(*service);
  if (!providers) {
    co_return error_reply(
        fmt::format("Failed to find providers for '{}': {}", *service, providers.error().to_string()));
  }
  if (providers->empty()) co_return error_reply(fmt::format("No provider found for service '{}'", *service));
  // Points into providers, which stays in the coroutine frame and is not changed afterwards, so
  // the pointer holds across the await below. A "module_id" is compared with the module name
  // alone, and when no provider has that name the first one stays chosen.
  const core::ModuleId* chosen = &providers->front();
  if (auto wanted = string_param(request, "module_id")) {
    for (const auto& id : *providers) {
      if (id.name == *wanted) {
        chosen = &id;
        break;
      }
    }
  }
  // The record supplies only the declarations used for encoding and decoding; the message is
  // addressed by service name. The outer result is the registry's failure, the inner optional a
  // provider without a record.
  auto record = co_await registry.get_module(*chosen);
  if (!record) co_return error_reply(fmt::format("Failed to get metadata: {}", record.error().to_string()));
  if (!*record) co_return error_reply(fmt::format("No metadata found for provider '{}'", chosen->to_string()));

  const auto types = read_declared_types(**record);
  const auto services = read_declared_services(**record);
  std::optional<std::vector<std::uint8_t>> encoded;
  std::optional<std::string> output;
  if (auto declared = services.find(*service); declared != services.end()) {
    const auto methods = effective_methods(declared->second);
    const auto method = methods.find(method_name);
    if (method == methods.end()) {
      co_return error_reply(fmt::format("Method '{}' not found in service '{}'", method_name, *service));
    }
    // An input type without a definition leaves encoded empty, so the JSON fallback below takes
    // over. Once a definition exists, a payload that does not fit it ends the request and is not
    // sent as text instead.
    if (auto input = types.find(method->second.input); input != types.end()) {
      auto bytes = core::bridge::json_to_capnp(payload, input->second, types);
      if (!bytes) {
        co_return error_reply(fmt::format("Failed to convert payload to Cap'n Proto: {}", bytes.error().to_string()));
      }
      encoded = std::move(*bytes);
    }
    // Kept even when no definition exists for it, because answer_json does its own lookup and
    // falls back to text.
    output = method->second.output;
  }
  if (!encoded) {
    const auto text = compact(payload);
    encoded.emplace(text.begin(), text.end());
  }

  core::message_bus::BusMessage message;
  message.topic = topic;
  message.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  message.headers = std::move(headers);
  // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 and 500,000,000. The
  // remainder is at most 999,000,000, which fits 32 bits.
  const core::Duration timeout{timeout_ms / 1000, static_cast<std::uint32_t>((timeout_ms % 1000) * 1'000'000)};
  auto answer = co_await context->message_bus->send_admin_request(std::move(message),
                                                                  core::MessageTarget::service(*service), timeout);
  // A failure here comes from the bus and gets a prefix; an Error inside a delivered answer is
  // passed on with its own text.
  if (!answer) co_return error_reply(fmt::format("Message send failed: {}", answer.error().to_string()));
  using Response = core::message_bus::Response;
  if (const auto* error = std::get_if<Response::Error>(&answer->value)) co_return error_reply(error->text);
  // Stays null when the answer is neither an error nor a message, and the reply still counts as a
  // success.
  Json data = nullptr;
  if (const auto* reply = std::get_if<Response::Message>(&answer->value)) {
    // A named constant lets both arms of the conditional be lvalues of one type, so the payload is
    // bound by reference and not copied. A reply with no payload is then decoded as empty bytes.
    static const std::vector<std::uint8_t> kNone;
    data = answer_json(reply->message.payload ? *reply->message.payload : kNone, output, types);
  }
  co_return Json{{"data", std::move(data)}, {"success", true}};
}

}  // namespace kyr::host::admin
