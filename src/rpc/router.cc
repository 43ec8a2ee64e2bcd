#include "rpc/router.h"

#include <fmt/format.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/memory_release.h"
#include "base/worker_pool.h"
#include "rpc/codec.h"

namespace brevanto::rpc {

namespace {

using Limits = BrevantoServiceServer::Limits;

grpc::Status decode_too_large(size_t size, size_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                  size, limit));
}

grpc::Status encode_too_large(size_t size, size_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes",
                                  size, limit));
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ByteBuffer to_buffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

template <class T>
std::optional<grpc::Status> decode_into(std::string_view bytes, T& message) {
  if (auto failure = decode_message(bytes, message)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, failure->text());
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> copy_metadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : metadata) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// What the router takes out of a reply stream, already encoded.
struct Outgoing {
  enum class Kind { Message, Status, End } kind;
  std::string bytes;
  grpc::Status status;
};

class OutgoingStream {
 public:
  virtual ~OutgoingStream() = default;
  virtual Outgoing pop() = 0;
  virtual void close() = 0;
};

template <class T>
class TypedOutgoing final : public OutgoingStream {
 public:
  explicit TypedOutgoing(std::shared_ptr<StreamQueue<T>> queue) : queue_(std::move(queue)) {}
  Outgoing pop() override {
    auto item = queue_->pop();
    if (!item) return {Outgoing::Kind::End, {}, {}};
    if (auto* status = std::get_if<grpc::Status>(&*item)) return {Outgoing::Kind::Status, {}, *status};
    return {Outgoing::Kind::Message, encode_message(std::get<T>(*item)), {}};
  }
  void close() override { queue_->close(); }

 private:
  std::shared_ptr<StreamQueue<T>> queue_;
};

class CallState;

// Reads client messages of a bidirectional call on demand.
class RawIncoming {
 public:
  virtual ~RawIncoming() = default;
  // A message's bytes, a status item, or nullopt at the end of the client stream.
  virtual std::optional<std::variant<std::string, grpc::Status>> next_raw() = 0;
};

template <class T>
class TypedIncoming final : public IncomingStream<T> {
 public:
  explicit TypedIncoming(std::shared_ptr<RawIncoming> raw) : raw_(std::move(raw)) {}
  std::optional<StreamItem<T>> next() override {
    auto item = raw_->next_raw();
    if (!item) return std::nullopt;
    if (auto* status = std::get_if<grpc::Status>(&*item)) return StreamItem<T>(*status);
    T message;
    if (auto failure = decode_into(std::get<std::string>(*item), message)) return StreamItem<T>(*failure);
    return StreamItem<T>(std::move(message));
  }

 private:
  std::shared_ptr<RawIncoming> raw_;
};

// One method's entry points, instantiated per method from the method list.
struct MethodEntry {
  MethodInfo info;
  grpc::Status (*unary)(BrevantoService&, const CallContext&, std::string_view, std::string&);
  grpc::Status (*server_stream)(BrevantoService&, const CallContext&, std::string_view,
                                std::shared_ptr<OutgoingStream>&);
  grpc::Status (*bidi)(BrevantoService&, const CallContext&, std::shared_ptr<RawIncoming>,
                       std::shared_ptr<OutgoingStream>&);
};

using UnaryFn = grpc::Status (*)(BrevantoService&, const CallContext&, std::string_view, std::string&);

// An encoded reply at least this large had a message as large behind it:
// once the call has ended, both are freed, and the server's hook is called.
constexpr size_t kLargeReply = 1024 * 1024;

// Runs a unary operation and applies the reply size limit.
grpc::Status call_unary(UnaryFn fn, BrevantoService& service, const CallContext& context, std::string_view request,
                        const MessageLimits& limits, std::string& reply) {
  grpc::Status status = fn(service, context, request, reply);
  if (status.ok() && reply.size() > limits.encode) return encode_too_large(reply.size(), limits.encode);
  return status;
}

#define BREVANTO_ENTRY_Unary(Method, operation, Request, Reply)                                                 \
  MethodEntry{{"/brevanto.BrevantoService/" #Method, #operation, MethodKind::Unary},                         \
              [](BrevantoService& service, const CallContext& context, std::string_view bytes,                \
                 std::string& reply_bytes) -> grpc::Status {                                                  \
                ::brevanto::Request request;                                                                  \
                if (auto failure = decode_into(bytes, request)) return *failure;                              \
                ::brevanto::Reply reply;                                                                      \
                grpc::Status status = service.operation(context, request, reply);                             \
                if (status.ok()) reply_bytes = encode_message(reply);                                         \
                return status;                                                                                \
              },                                                                                              \
              nullptr, nullptr},
#define BREVANTO_ENTRY_ServerStream(Method, operation, Request, Item)                                          \
  MethodEntry{{"/brevanto.BrevantoService/" #Method, #operation, MethodKind::ServerStream},                  \
              nullptr,                                                                                        \
              [](BrevantoService& service, const CallContext& context, std::string_view bytes,                \
                 std::shared_ptr<OutgoingStream>& out) -> grpc::Status {                                      \
                ::brevanto::Request request;                                                                  \
                if (auto failure = decode_into(bytes, request)) return *failure;                              \
                std::shared_ptr<StreamQueue<::brevanto::Item>> stream;                                        \
                grpc::Status status = service.operation(context, request, stream);                            \
                if (status.ok() && stream) out = std::make_shared<TypedOutgoing<::brevanto::Item>>(stream);   \
                return status;                                                                                \
              },                                                                                              \
              nullptr},
#define BREVANTO_ENTRY_Bidi(Method, operation, ClientItem, ServerItem)                                         \
  MethodEntry{{"/brevanto.BrevantoService/" #Method, #operation, MethodKind::Bidi},                          \
              nullptr, nullptr,                                                                               \
              [](BrevantoService& service, const CallContext& context, std::shared_ptr<RawIncoming> raw,      \
                 std::shared_ptr<OutgoingStream>& out) -> grpc::Status {                                      \
                auto incoming = std::make_shared<TypedIncoming<::brevanto::ClientItem>>(std::move(raw));      \
                std::shared_ptr<StreamQueue<::brevanto::ServerItem>> stream;                                  \
                grpc::Status status = service.operation(context, incoming, stream);                           \
                if (status.ok() && stream) out = std::make_shared<TypedOutgoing<::brevanto::ServerItem>>(stream); \
                return status;                                                                                \
              }},
#define BREVANTO_ENTRY(Method, operation, Request, Reply, Kind) BREVANTO_ENTRY_##Kind(Method, operation, Request, Reply)

const std::vector<MethodEntry>& entries() {
  static const std::vector<MethodEntry> table = {BREVANTO_METHODS(BREVANTO_ENTRY)};
  return table;
}

const std::unordered_map<std::string_view, const MethodEntry*>& entries_by_path() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const MethodEntry*> map;
    for (const auto& entry : entries()) map.emplace(entry.info.path, &entry);
    return map;
  }();
  return index;
}

const MethodEntry* find_entry(std::string_view path) {
  if (size_t query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  const auto& index = entries_by_path();
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

// Holds one entry on the tracker for as long as it lives.
class TrackedCall {
 public:
  TrackedCall(std::shared_ptr<CallTracker> calls, grpc_call* call, std::function<void()> end_after_queued = {})
      : calls_(std::move(calls)), entry_(calls_->enter(call, std::move(end_after_queued))) {}
  ~TrackedCall() { calls_->leave(entry_.id); }
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;

  bool ended() const { return entry_.ended; }
  void reply_not_taken(std::string_view method, size_t bytes) { calls_->reply_not_taken(entry_.id, method, bytes); }

 private:
  std::shared_ptr<CallTracker> calls_;
  CallTracker::Entry entry_;
};

// Answers UNIMPLEMENTED with no message and reads nothing.
class UnknownMethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit UnknownMethodReactor(std::shared_ptr<CallTracker> calls) : tracked_(std::move(calls), nullptr) {
    Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }
  void OnDone() override { delete this; }

 private:
  TrackedCall tracked_;
};

// The state of one call that worker threads share with the reactor. The
// reactions only take `mutex_`; starting operations (read, write, finish) is
// serialised by `ops_mutex_` and never done under `mutex_`, because a
// reaction, OnDone included, may follow at once.
class CallState : public RawIncoming, public std::enable_shared_from_this<CallState> {
 public:
  CallState(grpc::ServerGenericBidiReactor* reactor, Limits limits, ReplyFreedHook on_large_reply_freed)
      : reactor_(reactor), limits_(limits), on_large_reply_freed_(std::move(on_large_reply_freed)) {}

  CallContext context;

  // Reactions.
  void on_read_done(bool ok) {
    std::lock_guard lock(mutex_);
    read_pending_ = false;
    read_ok_ = ok;
    changed_.notify_all();
  }
  void on_write_done(bool ok) {
    std::lock_guard lock(mutex_);
    write_pending_ = false;
    write_ok_ = ok;
    changed_.notify_all();
  }
  void on_cancel() {
    context.cancelled->store(true);
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    close_outgoing();
  }
  // Whether the call was cancelled after its reply was handed over, and
  // that reply's size.
  bool reply_not_taken() {
    std::lock_guard ops(ops_mutex_);
    std::lock_guard lock(mutex_);
    return cancelled_ && reply_handed_over_;
  }
  size_t reply_size() {
    std::lock_guard ops(ops_mutex_);
    return write_buffer_.Length();
  }
  void on_done() {
    context.cancelled->store(true);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_all();
    }
    close_outgoing();
    bool large_reply = false;
    {
      // The call is over: its reply, taken by the client or not, goes now.
      std::lock_guard ops(ops_mutex_);
      large_reply = write_buffer_.Length() >= kLargeReply;
      write_buffer_.Clear();
    }
    if (large_reply && on_large_reply_freed_) on_large_reply_freed_();
  }

  grpc::ByteBuffer& read_buffer() { return read_buffer_; }

  void set_outgoing(std::shared_ptr<OutgoingStream> outgoing) {
    bool ending;
    {
      std::lock_guard lock(mutex_);
      outgoing_ = outgoing;
      ending = end_status_.has_value();
    }
    if (ending || context.is_cancelled()) outgoing->close();
  }

  // The stream ends with `status` once what is queued has been written.
  void end_after_queued(grpc::Status status) {
    {
      std::lock_guard lock(mutex_);
      end_status_ = std::move(status);
    }
    close_outgoing();
  }

  void finish(const grpc::Status& status) {
    std::lock_guard ops(ops_mutex_);
    if (finished_) return;
    finished_ = true;
    reactor_->Finish(status);
  }

  void finish_with_reply(std::string bytes) {
    std::lock_guard ops(ops_mutex_);
    if (finished_) return;
    finished_ = true;
    write_buffer_ = to_buffer(std::move(bytes));
    reply_handed_over_ = true;
    reactor_->StartWriteAndFinish(&write_buffer_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // One message out; false when the call can take no more.
  bool write(std::string bytes) {
    {
      std::lock_guard ops(ops_mutex_);
      if (finished_) return false;
      {
        std::lock_guard lock(mutex_);
        write_pending_ = true;
      }
      write_buffer_ = to_buffer(std::move(bytes));
      reactor_->StartWrite(&write_buffer_);
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !write_pending_; });
    return write_ok_;
  }

  std::optional<std::variant<std::string, grpc::Status>> next_raw() override {
    {
      std::lock_guard ops(ops_mutex_);
      if (finished_) return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        read_pending_ = true;
      }
      reactor_->StartRead(&read_buffer_);
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !read_pending_; });
    if (!read_ok_) {
      if (context.is_cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
      return std::nullopt;
    }
    if (read_buffer_.Length() > limits_.decode) return decode_too_large(read_buffer_.Length(), limits_.decode);
    return flatten(read_buffer_);
  }

  // Writes the reply stream until it ends, then finishes the call.
  void pump(OutgoingStream& outgoing) {
    while (true) {
      Outgoing item = outgoing.pop();
      if (item.kind == Outgoing::Kind::End) {
        std::optional<grpc::Status> end_status;
        {
          std::lock_guard lock(mutex_);
          end_status = end_status_;
        }
        finish(end_status.value_or(grpc::Status::OK));
        return;
      }
      if (item.kind == Outgoing::Kind::Status) {
        outgoing.close();
        finish(item.status);
        return;
      }
      if (item.bytes.size() > limits_.encode) {
        outgoing.close();
        finish(encode_too_large(item.bytes.size(), limits_.encode));
        return;
      }
      if (!write(std::move(item.bytes))) {
        outgoing.close();
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
        return;
      }
    }
  }

  const Limits& limits() const { return limits_; }

 private:
  void close_outgoing() {
    std::shared_ptr<OutgoingStream> outgoing;
    {
      std::lock_guard lock(mutex_);
      outgoing = outgoing_;
    }
    if (outgoing) outgoing->close();
  }

  grpc::ServerGenericBidiReactor* const reactor_;
  const Limits limits_;
  const ReplyFreedHook on_large_reply_freed_;
  std::mutex ops_mutex_;
  bool finished_ = false;  // guarded by ops_mutex_
  bool reply_handed_over_ = false;  // guarded by ops_mutex_
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool read_pending_ = false;  // guarded by mutex_
  bool read_ok_ = false;       // guarded by mutex_
  bool write_pending_ = false;  // guarded by mutex_
  bool write_ok_ = false;       // guarded by mutex_
  bool cancelled_ = false;      // guarded by mutex_
  bool done_ = false;           // guarded by mutex_
  std::shared_ptr<OutgoingStream> outgoing_;  // guarded by mutex_
  std::optional<grpc::Status> end_status_;     // guarded by mutex_
};

class MethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  MethodReactor(std::shared_ptr<BrevantoService> service, const MethodEntry& entry,
                grpc::GenericCallbackServerContext* server_context, Limits limits,
                std::shared_ptr<CallTracker> calls, ReplyFreedHook on_large_reply_freed)
      : state_(std::make_shared<CallState>(this, limits, std::move(on_large_reply_freed))),
        tracked_(std::move(calls), server_context->c_call(), end_after_queued(entry, state_)),
        service_(std::move(service)),
        entry_(entry) {
    if (tracked_.ended()) {
      state_->finish(shutting_down_status());
      return;
    }
    state_->context.metadata = copy_metadata(server_context->client_metadata());
    if (entry_.info.kind == MethodKind::Bidi) {
      run_bidi();
    } else {
      StartRead(&state_->read_buffer());
    }
  }

  void OnReadDone(bool ok) override {
    if (first_read_done_) {
      state_->on_read_done(ok);
      return;
    }
    first_read_done_ = true;
    if (!ok) {
      state_->finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (entry_.info.kind == MethodKind::Unary) {
      run_unary();
    } else {
      run_server_stream();
    }
  }
  void OnWriteDone(bool ok) override { state_->on_write_done(ok); }
  void OnCancel() override { state_->on_cancel(); }
  void OnDone() override {
    if (entry_.info.kind == MethodKind::Unary && state_->reply_not_taken()) {
      tracked_.reply_not_taken(entry_.info.path, state_->reply_size());
    }
    state_->on_done();
    delete this;
  }

 private:
  // Takes the first message off the read buffer, refusing it when too large.
  static std::optional<std::string> take_request(CallState& state) {
    size_t size = state.read_buffer().Length();
    if (size > state.limits().decode) {
      state.finish(decode_too_large(size, state.limits().decode));
      return std::nullopt;
    }
    std::string bytes = flatten(state.read_buffer());
    state.read_buffer().Clear();
    return bytes;
  }

  void run_unary() {
    WorkerPool::shared().submit([service = service_, state = state_, fn = entry_.unary] {
      auto bytes = take_request(*state);
      if (!bytes) return;
      std::string reply;
      grpc::Status status = call_unary(fn, *service, state->context, *bytes, state->limits(), reply);
      if (status.ok()) {
        state->finish_with_reply(std::move(reply));
      } else {
        state->finish(status);
      }
    });
  }

  void run_server_stream() {
    WorkerPool::shared().submit([service = service_, state = state_, fn = entry_.server_stream] {
      auto bytes = take_request(*state);
      if (!bytes) return;
      std::shared_ptr<OutgoingStream> outgoing;
      grpc::Status status = fn(*service, state->context, *bytes, outgoing);
      if (!status.ok() || !outgoing) {
        state->finish(status);
        return;
      }
      state->set_outgoing(outgoing);
      state->pump(*outgoing);
    });
  }

  void run_bidi() {
    first_read_done_ = true;  // every read is on demand
    WorkerPool::shared().submit([service = service_, state = state_, fn = entry_.bidi] {
      std::shared_ptr<OutgoingStream> outgoing;
      grpc::Status status = fn(*service, state->context, state, outgoing);
      if (!status.ok() || !outgoing) {
        state->finish(status);
        return;
      }
      state->set_outgoing(outgoing);
      state->pump(*outgoing);
    });
  }

  // Every stream of this service is endless: only the daemon ends it.
  static std::function<void()> end_after_queued(const MethodEntry& entry, const std::shared_ptr<CallState>& state) {
    if (entry.info.kind == MethodKind::Unary) return {};
    return [state] {
      if (!state->context.stream_ending->request()) state->end_after_queued(shutting_down_status());
    };
  }

  std::shared_ptr<CallState> state_;
  TrackedCall tracked_;  // until OnDone, when the call has really ended
  std::shared_ptr<BrevantoService> service_;
  const MethodEntry& entry_;
  bool first_read_done_ = false;  // only touched by reactions, which never overlap for reads
};

// A unary call registered by its path: the request came with the call, and
// grpc++'s synchronous server runs the operation on one of its own threads,
// which it adds as calls block (a growing pool), and writes the reply there.
grpc::Status run_unary(BrevantoService& service, const MethodEntry& entry, MessageLimits limits,
                       grpc::ServerContext* server_context, const grpc::ByteBuffer* request,
                       grpc::ByteBuffer* response, size_t& reply_size) {
  if (!request->Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
  if (request->Length() > limits.decode) return decode_too_large(request->Length(), limits.decode);
  CallContext context;
  context.metadata = copy_metadata(server_context->client_metadata());
  context.cancel_probe = [server_context] { return server_context->IsCancelled(); };
  std::string reply;
  grpc::Status status = call_unary(entry.unary, service, context, flatten(*request), limits, reply);
  reply_size = reply.size();
  if (status.ok()) *response = to_buffer(std::move(reply));
  return status;
}

// One unary method on the synchronous server. The call stays on the tracker
// until its reply and status have been sent (or its client has gone), not
// only until the operation returns: the drain must not close the connection
// under a reply still on its way, however large.
class TrackedUnaryHandler final : public grpc::internal::MethodHandler {
 public:
  TrackedUnaryHandler(std::shared_ptr<BrevantoService> service, const MethodEntry& entry, MessageLimits limits,
                      std::shared_ptr<CallTracker> calls, ReplyFreedHook on_large_reply_freed)
      : service_(std::move(service)),
        entry_(entry),
        limits_(limits),
        calls_(std::move(calls)),
        on_large_reply_freed_(std::move(on_large_reply_freed)) {}

  void RunHandler(const HandlerParameter& param) override {
    size_t reply_size = 0;
    {
      TrackedCall tracked(calls_, param.server_context->c_call());
      grpc::ByteBuffer response;
      grpc::Status status = param.status;
      if (status.ok()) {
        auto* request = static_cast<grpc::ByteBuffer*>(param.request);
        status = tracked.ended() ? shutting_down_status()
                                 : run_unary(*service_, entry_, limits_,
                                             static_cast<grpc::ServerContext*>(param.server_context), request,
                                             &response, reply_size);
        request->~ByteBuffer();
      }
      // Returns once the send has completed or failed.
      grpc::internal::UnaryRunHandlerHelper(param, &response, status);
      if (param.server_context->IsCancelled()) tracked.reply_not_taken(entry_.info.path, reply_size);
    }
    // The reply has left (or its client has gone) and its buffers are freed
    // only now: a client that read slowly kept them until here.
    if (reply_size >= kLargeReply && on_large_reply_freed_) on_large_reply_freed_();
  }

  void* Deserialize(grpc_call* call, grpc_byte_buffer* request, grpc::Status* status, void** handler_data) override {
    return decoder_.Deserialize(call, request, status, handler_data);
  }

 private:
  std::shared_ptr<BrevantoService> service_;
  const MethodEntry& entry_;
  const MessageLimits limits_;
  std::shared_ptr<CallTracker> calls_;
  const ReplyFreedHook on_large_reply_freed_;
  // grpc++'s own handler, used only to take the request off the wire.
  grpc::internal::RpcMethodHandler<UnaryMethods, grpc::ByteBuffer, grpc::ByteBuffer> decoder_{{}, nullptr};
};

}  // namespace

ReplyFreedHook release_memory_hook() {
  return [] { MemoryRelease::process().request(); };
}

UnaryMethods::UnaryMethods(std::shared_ptr<BrevantoService> service, MessageLimits limits,
                           std::shared_ptr<CallTracker> calls, ReplyFreedHook on_large_reply_freed)
    : service_(std::move(service)), calls_(std::move(calls)) {
  for (const MethodEntry& entry : entries()) {
    if (entry.info.kind != MethodKind::Unary) continue;
    // The path views a string literal, so data() is NUL-terminated and lives forever.
    AddMethod(new grpc::internal::RpcServiceMethod(
        entry.info.path.data(), grpc::internal::RpcMethod::NORMAL_RPC,
        new TrackedUnaryHandler(service_, entry, limits, calls_, on_large_reply_freed)));
  }
}

std::optional<MethodInfo> find_method(std::string_view path) {
  const MethodEntry* entry = find_entry(path);
  if (!entry) return std::nullopt;
  return entry->info;
}

const std::vector<MethodInfo>& method_table() {
  static const auto table = [] {
    std::vector<MethodInfo> out;
    for (const auto& entry : entries()) out.push_back(entry.info);
    return out;
  }();
  return table;
}

grpc::ServerGenericBidiReactor* BrevantoServiceServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const MethodEntry* entry = find_entry(context->method());
  if (!entry) return new UnknownMethodReactor(calls_);
  return new MethodReactor(service_, *entry, context, limits_, calls_, on_large_reply_freed_);
}

CallTracker::Entry CallTracker::enter(grpc_call* call, std::function<void()> end_after_queued) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_id_++;
  calls_.emplace(id, Call{call, std::move(end_after_queued), shutting_down_});
  return {id, shutting_down_};
}

void CallTracker::leave(uint64_t id) {
  std::lock_guard lock(mutex_);
  calls_.erase(id);
  changed_.notify_all();
}

int CallTracker::active() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(calls_.size());
}

bool CallTracker::wait_idle(std::chrono::milliseconds settle) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return calls_.empty() || all_ended_; });
    if (all_ended_) return false;
    // A call accepted just before the wait began may not have reached the
    // router yet; only a quiet spell counts as idle.
    if (!changed_.wait_for(lock, settle, [&] { return !calls_.empty() || all_ended_; })) return true;
  }
}

bool CallTracker::wait_none_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return calls_.empty(); });
}

void CallTracker::begin_shutdown() {
  std::lock_guard lock(mutex_);
  shutting_down_ = true;
  // Asking a stream to end only closes its queue, so it is done in place.
  for (auto& [id, entry] : calls_) {
    if (entry.end_after_queued) entry.end_after_queued();
  }
}

bool CallTracker::wait_endless_ended_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto no_endless = [&] {
    for (const auto& [id, entry] : calls_) {
      if (entry.end_after_queued) return false;
    }
    return true;
  };
  changed_.wait_until(lock, deadline, [&] { return all_ended_ || no_endless(); });
  return !all_ended_ && no_endless();
}

bool CallTracker::wait_ended_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return all_ended_; });
}

void CallTracker::reply_not_taken(uint64_t id, std::string_view method, size_t bytes) {
  std::lock_guard lock(mutex_);
  auto call = calls_.find(id);
  // A call the shutdown ended was told why.
  if (call == calls_.end() || call->second.cancelled) return;
  if (!shutting_down_) {
    // Its client gave up on it, or its connection ended: said, never silent.
    BLOG_INFO(kLogTarget, "A reply did not reach its client: its call was cancelled or its connection ended",
              log::text("method", std::string(method)), log::number("bytes", bytes));
    return;
  }
  ++replies_lost_;
  BLOG_WARN(kLogTarget, "Replies may be cut off: a reply's connection ended before its client had taken it",
            log::text("method", std::string(method)), log::number("bytes", bytes));
}

int CallTracker::replies_lost() const {
  std::lock_guard lock(mutex_);
  return replies_lost_;
}

int CallTracker::cancel_endless() { return cancel_matching(true); }

void CallTracker::end_all() { cancel_matching(false); }

int CallTracker::cancel_matching(bool endless_only) {
  std::vector<grpc_call*> to_cancel;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    if (!endless_only) all_ended_ = true;
    for (auto& [id, entry] : calls_) {
      if (entry.cancelled || !entry.call || (endless_only && !entry.end_after_queued)) continue;
      entry.cancelled = true;
      // Keeps the call alive past leave() until the cancel below is done.
      grpc_call_ref(entry.call);
      to_cancel.push_back(entry.call);
    }
    changed_.notify_all();
  }
  // Outside the lock: a cancelled call's reactions may run on this thread
  // before the cancel returns, and its end takes the lock to leave.
  for (grpc_call* call : to_cancel) {
    // grpc's server transport sends this status and text as the call's
    // trailers at once, ahead of any message still waiting for the client
    // (while the server has not yet said goodbye on the connection).
    grpc_call_cancel_with_status(call, GRPC_STATUS_UNAVAILABLE, kShuttingDownText, nullptr);
    grpc_call_unref(call);
  }
  return static_cast<int>(to_cancel.size());
}

}  // namespace brevanto::rpc
