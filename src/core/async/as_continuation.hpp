#pragma once
// A completion token adapter that marks an operation's handler as a continuation of
// the handler that started it. When the operation completes at once (a socket read
// that finds its bytes already there, a write the kernel takes whole), the run time
// then queues the completion on the starting thread instead of waking another thread
// to take it: that wake-up, and the lock hand-off after it, cost more than the work.
// The handler still runs on its own executor (a strand stays a strand), and an
// operation that has to wait completes as any other.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace kyr::core {

template <class Handler>
struct ContinuationHandler {
  Handler inner;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(inner)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }
};

template <class Token>
struct AsContinuation {
  Token token;
};

template <class Token>
constexpr AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

}  // namespace kyr::core

namespace boost::asio {

// The wrapped handler keeps what the inner one is associated with (executor,
// allocator, cancellation slot).
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, kyr::core::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kyr::core::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner);
  }
  static auto get(const kyr::core::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.inner, c);
  }
};

template <class Token, class... Signatures>
struct async_result<kyr::core::AsContinuation<Token>, Signatures...> : async_result<Token, Signatures...> {
  using base_async_result = async_result<Token, Signatures...>;

  template <class Initiation>
  struct InitWrapper {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(kyr::core::ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static decltype(auto) initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return base_async_result::initiate(InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                       token.token, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
