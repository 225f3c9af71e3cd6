#include "host/reconcile/reconcile_records.hpp"

namespace kyr::host {

std::string_view reconcile_action_name(ReconcileAction action) {
  switch (action) {
    case ReconcileAction::BundleFetched:
      return "BundleFetched";
    case ReconcileAction::BundleVerified:
      return "BundleVerified";
    case ReconcileAction::ModuleLoaded:
      return "ModuleLoaded";
    case ReconcileAction::NoActionNeeded:
      return "NoActionNeeded";
  }
  return "NoActionNeeded";
}

}  // namespace kyr::host
