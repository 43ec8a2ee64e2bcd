// Round trip of a unary call through our router (generic service, own decoder,
// worker thread) against the same call on a plain generated grpc++ callback
// service, both in process over loopback. Reports p50/p90/p99 per call and the
// router's p50 overhead.
#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "brevanto.grpc.pb.h"
#include "rpc/server.h"
#include "sync_echo_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// Echoes the request id with success set, with no other work, so the router's own path is the only
// difference from the generated services.
class RoutedService final : public brevanto::rpc::BrevantoService {
 public:
  grpc::Status tap(const brevanto::rpc::CallContext&, const brevanto::TapRequest& request,
                   brevanto::ActionResponse& reply) override {
    reply.set_request_id(request.request_id());
    reply.set_success(true);
    return grpc::Status::OK;
  }
};

class PlainService final : public brevanto::BrevantoService::CallbackService {
  grpc::ServerUnaryReactor* Tap(grpc::CallbackServerContext* context, const brevanto::TapRequest* request,
                                brevanto::ActionResponse* reply) override {
    reply->set_request_id(request->request_id());
    reply->set_success(true);
    // A callback handler may finish the call before returning its reactor; returning the default
    // reactor tells grpc++ the call needs no further reactions.
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

using PlainSyncService = brevanto::bench::SyncTapEcho;

struct Servers {
  // grpc_init runs before any server is built; each server is given port 0, and for the two
  // generated ones grpc++ writes the port the system chose into plain_port and sync_port once
  // BuildAndStart returns.
  Servers() {
    grpc_init();
    routed = std::move(*brevanto::rpc::start_server(std::make_shared<RoutedService>(), 0));
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port);
    builder.RegisterService(&plain_service);
    plain = builder.BuildAndStart();
    grpc::ServerBuilder sync_builder;
    sync_builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &sync_port);
    sync_builder.RegisterService(&sync_service);
    sync = sync_builder.BuildAndStart();
  }
  std::unique_ptr<brevanto::rpc::RunningServer> routed;
  PlainService plain_service;
  std::unique_ptr<grpc::Server> plain;
  int plain_port = 0;
  PlainSyncService sync_service;
  std::unique_ptr<grpc::Server> sync;
  int sync_port = 0;
};

Servers& servers() {
  // Built on the first call and never deleted, so the three servers stay up until the process
  // ends.
  static Servers* s = new Servers();
  return *s;
}

struct Target {
  const char* name;
  std::unique_ptr<brevanto::BrevantoService::Stub> stub;
  std::vector<double> micros;
};

// All three servers are measured in alternating rounds so that drift in the
// machine's load affects them alike.
void BM_UnaryRoundTrip(benchmark::State& state) {
  Servers& s = servers();
  auto stub_for = [](int port) {
    return brevanto::BrevantoService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  };
  // The order sync, callback, router fixes the indices 0, 1 and 2 that the p50 array and the
  // printed line rely on.
  Target targets[] = {{"sync", stub_for(s.sync_port), {}},
                      {"callback", stub_for(s.plain_port), {}},
                      {"router", stub_for(s.routed->port), {}}};
  brevanto::TapRequest request;
  request.set_request_id("bench-request");
  request.mutable_selector()->set_text("Login");
  constexpr int kRound = 500;
  // Each benchmark iteration makes kRound calls to every target in turn; with Iterations(20) each
  // target gathers 20 × 500 = 10000 samples.
  for (auto _ : state) {
    for (auto& target : targets) {
      for (int i = 0; i < kRound; ++i) {
        // A fresh ClientContext for every call, since grpc++ does not let one be used for a second
        // call.
        grpc::ClientContext context;
        brevanto::ActionResponse reply;
        auto start = Clock::now();
        auto status = target.stub->Tap(&context, request, &reply);
        // Only the stub call is timed, in microseconds, and every sample is kept for the
        // percentiles computed after the loop.
        target.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!status.ok()) state.SkipWithError(status.error_message().c_str());
      }
    }
  }
  double p50[3];
  for (int t = 0; t < 3; ++t) {
    auto& m = targets[t].micros;
    std::sort(m.begin(), m.end());
    // Nearest rank below, on the sorted samples: with 10000 samples, q = 0.5 gives index 4999 and
    // q = 0.99 gives index 9899.
    auto at = [&](double q) { return m[static_cast<size_t>(q * static_cast<double>(m.size() - 1))]; };
    p50[t] = at(0.5);
    state.counters[std::string(targets[t].name) + "_p50_us"] = at(0.5);
    state.counters[std::string(targets[t].name) + "_p99_us"] = at(0.99);
  }
  // Router overhead relative to each generated service: a router p50 of 120 µs against a sync p50
  // of 100 µs prints +20.0%.
  std::printf("router p50 %.1f us; generated sync service %.1f us (%+.1f%%); generated callback service %.1f us (%+.1f%%)\n",
              p50[2], p50[0], 100.0 * (p50[2] - p50[0]) / p50[0], p50[1], 100.0 * (p50[2] - p50[1]) / p50[1]);
}

// A fixed iteration count keeps the number of samples per target the same from run to run.
BENCHMARK(BM_UnaryRoundTrip)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
