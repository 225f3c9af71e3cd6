#include "cli/admin_args.hpp"

#include <fmt/format.h>

#include <vector>

#include <charconv>

#include "cli/did_you_mean.hpp"
#include "core/types/operator_entry.hpp"
#include "host/admin/admin_method_table.hpp"

namespace kyr::cli {

using nlohmann::json;
using host::AdminMethodSpec;
using host::AdminParam;
using host::AdminParamType;

namespace {

std::string option_name(std::string_view param) {
  std::string out(param);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return "--" + out;
}

std::string role_word(core::Role role) {
  std::string out(core::role_name(role));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TextResult<json> typed_value(const AdminMethodSpec& spec, const AdminParam& param, const std::string& text) {
  const auto wrong = [&](std::string_view wanted) {
    return core::fail(fmt::format("{} of {} needs {}, got '{}'", option_name(param.name), spec.name, wanted, text));
  };
  switch (param.type) {
    case AdminParamType::String: return json(text);
    case AdminParamType::Integer: {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size()) return wrong("an integer");
      return json(value);
    }
    case AdminParamType::Object:
    case AdminParamType::Array: {
      json value = json::parse(text, nullptr, false);
      const bool object = param.type == AdminParamType::Object;
      if (value.is_discarded() || (object ? !value.is_object() : !value.is_array())) {
        return wrong(object ? "a JSON object" : "a JSON array");
      }
      return value;
    }
    case AdminParamType::Any: {
      json value = json::parse(text, nullptr, false);
      return value.is_discarded() ? json(text) : value;
    }
  }
  return json(text);
}

std::string param_line(const AdminParam& param) {
  const std::string type(host::admin_param_type_name(param.type));
  std::string upper_type;
  for (const char c : type) upper_type += static_cast<char>(c - 'a' + 'A');
  return fmt::format("    {:<28}{}{}\n", option_name(param.name) + " " + upper_type, param.required ? "" : "(optional) ",
                     param.about);
}

std::string method_block(const AdminMethodSpec& spec) {
  std::string out = fmt::format("  {} ({})\n      {}\n", spec.name, role_word(spec.role), spec.about);
  for (const auto& param : spec.params) out += param_line(param);
  return out;
}

std::string option_with_value(const AdminParam& param, const json& value) {
  const std::string text = value.is_string() && param.type == AdminParamType::String ? value.get<std::string>()
                                                                                      : value.dump();
  return fmt::format("{} '{}'", option_name(param.name), text);
}

const AdminParam* param_named(const AdminMethodSpec& spec, std::string_view name) {
  for (const auto& p : spec.params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

std::string unknown_method_text(std::string_view method) {
  std::vector<std::string> names;
  for (const auto& spec : host::admin_method_table()) names.emplace_back(spec.name);
  return fmt::format("unknown method {} (kyr admin --help lists them){}", method, did_you_mean(method, names));
}

std::string unexpected_argument_text(std::string_view arg) { return fmt::format("Unexpected argument '{}'", arg); }

std::string json_value_hint(std::string_view method, std::string_view value) {
  const AdminMethodSpec* spec = host::find_admin_method_spec(method);
  if (spec == nullptr) return " (--json takes no value)";
  // A request written as one object ({"payload": ...}) is the method's options.
  const json parsed = json::parse(value, nullptr, false);
  if (parsed.is_object() && !parsed.empty()) {
    std::string options;
    for (const auto& [name, member] : parsed.items()) {
      const AdminParam* param = param_named(*spec, name);
      if (param == nullptr) {
        options.clear();
        break;
      }
      options += (options.empty() ? "" : " ") + option_with_value(*param, member);
    }
    if (!options.empty()) return fmt::format(" (--json takes no value: did you mean {}?)", options);
  }
  for (const auto& param : spec->params) {
    if (param.type == AdminParamType::Object || param.type == AdminParamType::Array ||
        param.type == AdminParamType::Any) {
      return fmt::format(" (--json takes no value: did you mean {} '{}'?)", option_name(param.name), value);
    }
  }
  return " (--json takes no value)";
}

TextResult<json> admin_request(std::string_view method, std::span<const std::string> args) {
  const AdminMethodSpec* spec = host::find_admin_method_spec(method);
  if (spec == nullptr) return core::fail(unknown_method_text(method));
  json request = json::object();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) return core::fail(unexpected_argument_text(arg));
    arg.remove_prefix(2);
    std::string name;
    std::string value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      name = arg;
      if (i + 1 >= args.size()) return core::fail(fmt::format("Option '--{}' needs a value", name));
      value = args[++i];
    }
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    const AdminParam* param = param_named(*spec, name);
    if (param == nullptr) {
      return core::fail(fmt::format("{} takes no option {} (kyr admin {} --help)", spec->name, option_name(name),
                                    spec->name));
    }
    auto typed = typed_value(*spec, *param, value);
    if (!typed) return core::fail(std::move(typed.error()));
    request[name] = std::move(*typed);
  }
  for (const auto& p : spec->params) {
    if (p.required && !request.contains(p.name)) {
      return core::fail(fmt::format("{} needs {}", spec->name, option_name(p.name)));
    }
  }
  request["method"] = std::string(method);
  return request;
}

std::string admin_help_text() {
  std::string out =
      "Usage: kyr [--data-dir DIR] admin METHOD [--PARAM VALUE ...] [--json]\n"
      "\n"
      "Calls one admin method of the host on DIR/kyr.sock. An OBJECT, ARRAY or ANY parameter\n"
      "takes JSON text: --payload '{\"text\": \"hi\"}'. The role is the least one that may call it.\n"
      "\n"
      "Methods:\n";
  for (const auto& spec : host::admin_method_table()) out += method_block(spec);
  return out;
}

std::string admin_method_help_text(std::string_view method) {
  const AdminMethodSpec* spec = host::find_admin_method_spec(method);
  if (spec == nullptr) return {};
  return fmt::format("Usage: kyr admin {} [--PARAM VALUE ...] [--json]\n\n{}", spec->name, method_block(*spec));
}

}  // namespace kyr::cli
