/*
 * Renders a storage error as one line of text, with two switches turning its enums into words that
 * `to_string` joins to the stored message.
 */
#include "core/mesh/raft/raft_storage_error.hpp"

#include <fmt/format.h>

namespace kyr::core::mesh {

namespace {

std::string_view subject_text(RaftStorageError::Subject subject) {
  switch (subject) {
    case RaftStorageError::Subject::Vote: return "vote";
    case RaftStorageError::Subject::Logs: return "logs";
    case RaftStorageError::Subject::StateMachine: return "state machine";
    case RaftStorageError::Subject::Snapshot: return "snapshot";
  }
  // Reached only by a value outside the enumerators; with no `default`, compilers can warn about
  // an unhandled new subject.
  return "storage";
}

std::string_view verb_text(RaftStorageError::Verb verb) {
  switch (verb) {
    case RaftStorageError::Verb::Read: return "reading";
    case RaftStorageError::Verb::Write: return "writing";
  }
  return "using";
}

}  // namespace

std::string RaftStorageError::to_string() const {
  // Write, Vote and "disk full" give "error writing vote: disk full".
  return fmt::format("error {} {}: {}", verb_text(verb_), subject_text(subject_), message_);
}

}  // namespace kyr::core::mesh
