#pragma once
// EventBusService: the event bus as the rest of the host holds it (a shared handle).
// The runtimes only pass the handle on to their modules for now; subscribing and
// publishing arrive with the event bus itself.
namespace kyr::core {

class EventBusService {
 public:
  virtual ~EventBusService() = default;
};

}  // namespace kyr::core
