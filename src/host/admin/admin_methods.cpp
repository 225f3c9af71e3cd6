#include "host/admin/admin_methods.hpp"

namespace kyr::host {

AdminMethodHandler find_admin_method(std::string_view name) {
  (void)name;
  return nullptr;
}

}  // namespace kyr::host
