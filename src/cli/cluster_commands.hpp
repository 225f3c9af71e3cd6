#pragma once
// `kyr cluster | node | labels | caps | policy`: the verbs that run a cluster, each one
// or a few admin methods on one session, printed as tables (or, with --json, the
// replies themselves).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/identity.hpp"
#include "cli/module_commands.hpp"
#include "cli/operator_session.hpp"

namespace CLI {
class App;
}

namespace kyr::cli {

enum class ClusterVerb {
  ClusterStatus,
  ClusterValidate,
  ClusterMetrics,
  NodeAdd,
  NodeRemove,
  NodeLeave,
  LabelsGet,
  LabelsSet,
  LabelsRemove,
  CapsList,
  CapsGrant,
  CapsRevoke,
  CapsClear,
  PolicyList,
  PolicyGet,
  PolicyAudit,
  PolicyAdd,
  PolicyRevoke,
};

// A verb with the admin requests it sends, in order.
struct ClusterCall {
  ClusterVerb verb = ClusterVerb::ClusterStatus;
  std::vector<nlohmann::json> requests;
};

// Who runs a verb and when, for the commands the client writes itself (a trust policy's
// `added_by` and `added_at`).
struct VerbContext {
  std::string operator_key;   // the identity's public key, 64 hex; empty when it has none
  std::string identity_problem;  // why there is no key
  std::int64_t now = 0;       // Unix seconds
};

// The verbs' subcommands and the arguments they collect.
class ClusterCommands {
 public:
  // Adds the five commands and their verbs to `app`, which must outlive this object's use.
  explicit ClusterCommands(CLI::App& app);

  // Whether the parsed command line chose one of the verbs.
  [[nodiscard]] bool chosen() const;

  // The chosen verb's requests, checked before any session opens: a usage text for a
  // bad KEY=VALUE, a non-numeric --expires or --limit, an unknown --tier or --on-revoke,
  // a public key of no accepted form.
  [[nodiscard]] TextResult<ClusterCall> call(const VerbContext& context = {}) const;

 private:
  struct Subcommands {
    CLI::App* cluster_status = nullptr;
    CLI::App* cluster_validate = nullptr;
    CLI::App* cluster_metrics = nullptr;
    CLI::App* node_add = nullptr;
    CLI::App* node_remove = nullptr;
    CLI::App* node_leave = nullptr;
    CLI::App* labels_get = nullptr;
    CLI::App* labels_set = nullptr;
    CLI::App* labels_remove = nullptr;
    CLI::App* caps_list = nullptr;
    CLI::App* caps_grant = nullptr;
    CLI::App* caps_revoke = nullptr;
    CLI::App* caps_clear = nullptr;
    CLI::App* policy_list = nullptr;
    CLI::App* policy_get = nullptr;
    CLI::App* policy_audit = nullptr;
    CLI::App* policy_add = nullptr;
    CLI::App* policy_revoke = nullptr;
  };
  Subcommands sub_;
  std::string node_id_;
  std::string address_;
  std::vector<std::string> words_;  // KEY=VALUE pairs, label keys or capabilities
  std::string module_;
  std::string expires_;
  std::string tier_;
  bool revoked_ = false;
  std::string key_;
  std::string limit_;
  std::string name_;
  std::string on_revoke_;
  std::string contact_;
  std::string notes_;
};

// Sends the call's requests on `session` and prints the outcome; returns the exit status.
// A refusal stops the verb; a not-leader refusal also names the leader.
int run_cluster_call(const ClusterCall& call, OperatorSession& session, const CommandOutput& io);

}  // namespace kyr::cli
