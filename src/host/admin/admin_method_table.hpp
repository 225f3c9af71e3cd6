#pragma once
// Every admin method with the least role that may call it and the request members it
// reads. The dispatcher judges roles by it, the handler table must match it name for
// name, and the operator client builds its help and checks method names from it, so
// the three cannot drift apart. Plain constant data: no asynchronous code here, the
// client links it alone.
#include <optional>
#include <span>
#include <string_view>

#include "core/types/operator_entry.hpp"

namespace kyr::host {

// The JSON kind a parameter takes; the client turns `--name value` into it.
enum class AdminParamType { String, Integer, Object, Array, Any };

struct AdminParam {
  std::string_view name;
  AdminParamType type = AdminParamType::String;
  bool required = true;
  std::string_view about;
};

struct AdminMethodSpec {
  std::string_view name;  // exact, case-sensitive
  core::Role role;        // the least role that may call it
  std::string_view about;
  std::span<const AdminParam> params;
};

// In the order the help lists them (by area, then as the server groups them).
[[nodiscard]] std::span<const AdminMethodSpec> admin_method_table();

// None when no method has that name.
[[nodiscard]] const AdminMethodSpec* find_admin_method_spec(std::string_view name);

// "string", "integer", "object", "array", "any".
[[nodiscard]] std::string_view admin_param_type_name(AdminParamType type);

}  // namespace kyr::host
