// BrevantoService: one operation per RPC method, named after it in snake_case.
// The router calls them on a worker thread of the call's own; an operation
// either fills its reply and returns OK, or returns the call's status.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"
#include "brevanto.pb.h"
#include "rpc/methods.h"

namespace brevanto::rpc {

// Capacity of the queue between a streaming handler and the router.
constexpr size_t kStreamCapacity = 256;

// One item of a stream: a message, or the status that ends the call.
template <class T>
using StreamItem = std::variant<T, grpc::Status>;
template <class T>
using StreamQueue = BoundedQueue<StreamItem<T>>;

// The status of a call that the daemon's shutdown ends.
inline constexpr const char* kShuttingDownText = "daemon shutting down";
inline grpc::Status shutting_down_status() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, kShuttingDownText); }

// How the shutdown asks a stream to end. By default the router closes the
// stream's queue and the call ends after what is queued. A streaming
// operation that must finish something first (write what it still holds, end
// a child process) takes the ending over: it then ends its own stream with
// shutting_down_status(), and the call lasts until it has.
class StreamEnding {
 public:
  // `end` is called once, from any thread (at once when the shutdown has
  // already asked), and must not block.
  void take_over(std::function<void()> end) {
    {
      std::lock_guard lock(mutex_);
      if (!requested_) {
        end_ = std::move(end);
        return;
      }
    }
    end();
  }
  // The shutdown's request: true when the operation took the ending over
  // (and has been asked), false when the router must close the queue.
  bool request() {
    std::function<void()> end;
    {
      std::lock_guard lock(mutex_);
      if (requested_) return static_cast<bool>(end_);
      requested_ = true;
      end = end_;
    }
    if (!end) return false;
    end();
    return true;
  }

 private:
  std::mutex mutex_;
  std::function<void()> end_;  // guarded by mutex_
  bool requested_ = false;     // guarded by mutex_
};

struct CallContext {
  std::vector<std::pair<std::string, std::string>> metadata;
  // Set when the client cancels or the call ends; long operations may give up.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamEnding> stream_ending = std::make_shared<StreamEnding>();
  // Asks the transport instead, where the call has no reactor to set the flag.
  std::function<bool()> cancel_probe{};

  bool is_cancelled() const { return cancelled->load() || (cancel_probe && cancel_probe()); }
};

// The client's side of a bidirectional call. next() reads one more message
// only when asked; it yields a message, a status item (a message that did not
// decode, a broken transport), or nullopt once the client has finished.
template <class T>
class IncomingStream {
 public:
  virtual ~IncomingStream() = default;
  virtual std::optional<StreamItem<T>> next() = 0;
};

#define BREVANTO_DECLARE_Unary(Method, operation, Request, Reply) \
  virtual grpc::Status operation(const CallContext& context, const ::brevanto::Request& request, ::brevanto::Reply& reply);
#define BREVANTO_DECLARE_ServerStream(Method, operation, Request, Item)                                   \
  virtual grpc::Status operation(const CallContext& context, const ::brevanto::Request& request,           \
                                 std::shared_ptr<StreamQueue<::brevanto::Item>>& stream);
#define BREVANTO_DECLARE_Bidi(Method, operation, ClientItem, ServerItem)                                  \
  virtual grpc::Status operation(const CallContext& context,                                              \
                                 std::shared_ptr<IncomingStream<::brevanto::ClientItem>> incoming,         \
                                 std::shared_ptr<StreamQueue<::brevanto::ServerItem>>& stream);
#define BREVANTO_DECLARE_METHOD(Method, operation, Request, Reply, Kind) \
  BREVANTO_DECLARE_##Kind(Method, operation, Request, Reply)

// Every operation answers UNIMPLEMENTED, naming its method, until a subclass
// provides it.
class BrevantoService {
 public:
  virtual ~BrevantoService() = default;
  BREVANTO_METHODS(BREVANTO_DECLARE_METHOD)
};

}  // namespace brevanto::rpc
