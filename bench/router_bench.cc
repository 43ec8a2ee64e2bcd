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

namespace {

using Clock = std::chrono::steady_clock;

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
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The generated synchronous service: handlers on grpc++'s own thread pool,
// the same blocking model as our worker threads.
class PlainSyncService final : public brevanto::BrevantoService::Service {
  grpc::Status Tap(grpc::ServerContext*, const brevanto::TapRequest* request, brevanto::ActionResponse* reply) override {
    reply->set_request_id(request->request_id());
    reply->set_success(true);
    return grpc::Status::OK;
  }
};

struct Servers {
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
  static Servers* s = new Servers();
  return *s;
}

double p50_routed = 0, p50_plain = 0, p50_sync = 0;

void run_calls(benchmark::State& state, int port, double& p50_out) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = brevanto::BrevantoService::NewStub(channel);
  brevanto::TapRequest request;
  request.set_request_id("bench-request");
  request.mutable_selector()->set_text("Login");
  std::vector<double> micros;
  for (auto _ : state) {
    grpc::ClientContext context;
    brevanto::ActionResponse reply;
    auto start = Clock::now();
    auto status = stub->Tap(&context, request, &reply);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
  p50_out = at(0.50);
}

void BM_UnaryThroughRouter(benchmark::State& state) { run_calls(state, servers().routed->port, p50_routed); }
void BM_UnaryPlainGeneratedCallback(benchmark::State& state) { run_calls(state, servers().plain_port, p50_plain); }
void BM_UnaryPlainGeneratedSync(benchmark::State& state) { run_calls(state, servers().sync_port, p50_sync); }

BENCHMARK(BM_UnaryPlainGeneratedSync)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnaryPlainGeneratedCallback)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnaryThroughRouter)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (p50_sync > 0 && p50_plain > 0) {
    std::printf("router p50 %.1f us; against the generated sync service (%.1f us): %+.1f%%; "
                "against the generated callback service (%.1f us): %+.1f%%\n",
                p50_routed, p50_sync, 100.0 * (p50_routed - p50_sync) / p50_sync, p50_plain,
                100.0 * (p50_routed - p50_plain) / p50_plain);
  }
  benchmark::Shutdown();
  return 0;
}
