#include "core/async/executor_gate.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace kyr::core {

namespace {

// Services are shut down in reverse order of creation when their context is destroyed,
// so this one closes before the scheduler that runs the handlers goes.
class GateService : public boost::asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline boost::asio::execution_context::id id;

  explicit GateService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), gate_(std::make_shared<ExecutorGate>()) {}

  [[nodiscard]] const std::shared_ptr<ExecutorGate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }

  std::shared_ptr<ExecutorGate> gate_;
};

}  // namespace

std::shared_ptr<ExecutorGate> executor_gate(const boost::asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<GateService>(context).gate();
}

}  // namespace kyr::core
