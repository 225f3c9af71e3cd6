/*
 * Lets a test feed commands straight into a state machine, without a running Raft, and compare the
 * database rows that result. SetUp() opens the storage and then the state machine on the same
 * file; apply() wraps a command with envelope() and hands it over at the following index. The row
 * helpers read the database file itself, so they show what was stored rather than what the object
 * reports. open_other() adds a second database, whose path can go to state_dump_of() for
 * comparison with the first.
 */
#pragma once
// A mesh database on a temporary file with a KyrStateMachine over it, helpers that
// wrap commands into entries, and a dump of the replicated state for comparisons.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {

class StateMachineFixture : public MeshStorageFixture {
 protected:
  // Fixed, so the same commands applied to two databases carry equal proposal times.
  static constexpr std::int64_t kEntryTimeMs = 1'700'000'000'000;

  void SetUp() override {
    MeshStorageFixture::SetUp();
    storage_ = open();
    reopen_state_machine();
  }

  void reopen_state_machine() {
    // The old state machine is destroyed before the file is opened again. If opening fails, the
    // ASSERT leaves only this helper and sm_ stays null; called from SetUp(), that failure keeps
    // gtest from running the test body.
    sm_.reset();
    auto sm = mesh::KyrStateMachine::open(db_path_, key_of(1));
    ASSERT_TRUE(sm) << sm.error().to_string();
    sm_ = std::move(*sm);
  }

  static std::vector<std::uint8_t> envelope(const KyrCommand& command, std::int64_t time_ms = kEntryTimeMs,
                                            std::uint8_t request = 0, std::uint64_t term = 2) {
    mesh::CommandEnvelope env;
    env.term = term;
    env.leader_id = 1;
    env.proposed_at_ms = time_ms;
    // Zero leaves the request id at its default; any other value fills each of its bytes, so two
    // entries built with request 7 share one id.
    if (request != 0) env.request_id.fill(request);
    env.command = command;
    auto bytes = mesh::encode_command_envelope(env);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  // Applies at the next index; fails the test on a transient error.
  mesh::CommandResponse apply(const KyrCommand& command, std::int64_t time_ms = kEntryTimeMs, std::uint8_t request = 0) {
    // With applied_index() at 4 the entry goes in at 5, so calls made one after another leave no
    // gaps.
    auto reply = sm_->apply(sm_->applied_index() + 1, envelope(command, time_ms, request));
    EXPECT_TRUE(reply) << reply.error().to_string();
    return reply ? *reply : mesh::CommandResponse{mesh::CommandResponse::Error{"(transient)"}};
  }

  // Joining text with NULL gives NULL in SQLite, which would lose the whole row, so nullable
  // columns become '-'.
  std::vector<std::string> audit_rows() {
    return raw_query(
        "SELECT raft_index || ' ' || operation || ' ' || ifnull(target_type,'-') || ' ' || ifnull(target_id,'-') || ' ' "
        "|| result || ' ' || ifnull(details_json,'-') FROM audit_entries ORDER BY id");
  }

  // The replicated state: visible KV rows (values encrypted, so by length) and the
  // carried tables, without times that differ between nodes.
  std::vector<std::string> state_dump() { return state_dump_of(db_path_); }

  // Static and given a path, so it also serves databases other than the fixture's own. Each line
  // starts with its table's tag, and the fixed query order plus ORDER BY lets two dumps be
  // compared line by line.
  static std::vector<std::string> state_dump_of(const std::filesystem::path& path) {
    std::vector<std::string> out;
    // A kv line is built from module id, key, expiry and update time; a test that must compare
    // values reads them separately.
    for (auto q : {"SELECT 'kv ' || module_id || ' ' || key || ' ' || ifnull(expires_at,'-') || ' ' || updated_at FROM "
                   "kv_store WHERE module_id <> '__system__' ORDER BY module_id, key",
                   "SELECT 'registry ' || module_id || ' ' || node_id || ' ' || state || ' ' || metadata FROM registry "
                   "ORDER BY module_id",
                   "SELECT 'trust ' || fingerprint || ' ' || tier || ' ' || on_revoke || ' ' || revoked || ' ' || "
                   "ifnull(revoked_at,'-') FROM trust_policies ORDER BY fingerprint",
                   "SELECT 'operator ' || fingerprint || ' ' || name || ' ' || capabilities_json FROM operators ORDER BY "
                   "fingerprint",
                   "SELECT 'module ' || name || ' ' || version || ' ' || registered_at FROM modules ORDER BY name",
                   "SELECT 'override ' || module_name || ' ' || ifnull(module_version,'*') || ' ' || grants_json || ' ' "
                   "|| revokes_json || ' ' || ifnull(expires_at,'-') || ' ' || created_at FROM capability_overrides ORDER "
                   "BY module_name, module_version",
                   "SELECT 'annotation ' || target_type || ' ' || target_id || ' ' || kind || ' ' || content || ' ' || "
                   "updated_at FROM annotations ORDER BY target_type, target_id, kind"}) {
      for (auto& line : query_at(path, q)) out.push_back(std::move(line));
    }
    return out;
  }

  // A second node's database beside the first, with its own state machine.
  std::unique_ptr<mesh::KyrStateMachine> open_other(const std::string& name, Storage& keep) {
    // Each node needs its own `name`, since the same name means the same file.
    const auto path = dir_.path() / name;
    auto opened = run(mesh::SqliteStorage::open_mesh_db(runtime_.blocking_pool(), path, key_of(2), clock()));
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return nullptr;
    // Hands the storage to the caller, who decides how long it stays open; it is set even when
    // opening the state machine below fails and null is returned.
    keep = *opened;
    auto sm = mesh::KyrStateMachine::open(path, key_of(2));
    EXPECT_TRUE(sm) << sm.error().to_string();
    return sm ? std::move(*sm) : nullptr;
  }

  Storage storage_;
  // Declared after storage_, so it is destroyed first.
  std::unique_ptr<mesh::KyrStateMachine> sm_;
};

}  // namespace kyr::core::testing
