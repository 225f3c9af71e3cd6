#pragma once
// The Raft engine's storage error as the log store and the state machine build it: a
// subject, a verb and a message. The engine adapter maps it onto the engine's own
// error codes.
#include <string>
#include <string_view>

namespace kyr::core::mesh {

class RaftStorageError {
 public:
  enum class Subject { Vote, Logs, StateMachine, Snapshot };
  enum class Verb { Read, Write };

  RaftStorageError(Subject subject, Verb verb, std::string message)
      : subject_(subject), verb_(verb), message_(std::move(message)) {}

  [[nodiscard]] Subject subject() const { return subject_; }
  [[nodiscard]] Verb verb() const { return verb_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // "error {verb} {subject}: {message}".
  [[nodiscard]] std::string to_string() const;

 private:
  Subject subject_;
  Verb verb_;
  std::string message_;
};

// Never fails.
inline RaftStorageError storage_io_error(RaftStorageError::Subject subject, RaftStorageError::Verb verb,
                                         std::string message) {
  return RaftStorageError(subject, verb, std::move(message));
}

}  // namespace kyr::core::mesh
