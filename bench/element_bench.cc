// Cost of an element action through the daemon: a Tap through the daemon's
// gRPC server, router, handler and agent dispatch to a FakeAgent (a), against
// its two parts alone: the agent round trip over the daemon's agent client
// (b) and a bare generated grpc++ unary call answered at once (c). All three
// run in alternating rounds in one process over loopback; p50 and p99 of each
// and the ratios a/(b+c) are printed. One run of 2,500 calls each.
#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "agent_comms/agent_connection.h"
#include "brevanto.grpc.pb.h"
#include "grpc_server/service_state.h"
#include "rpc/server.h"
#include "support/fake_agent.h"
#include "sync_echo_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using brevanto::agent_comms::AgentCommand;

constexpr int kRounds = 10;
constexpr int kCallsPerRound = 250;
constexpr int kWarmUpCalls = 200;

struct Series {
  const char* name;
  std::function<bool()> call;
  std::vector<double> micros{};

  double at(double quantile) const {
    return micros[static_cast<size_t>(quantile * static_cast<double>(micros.size() - 1))];
  }
};

std::unique_ptr<brevanto::BrevantoService::Stub> stub_for(int port) {
  return brevanto::BrevantoService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

void BM_TapThroughTheDaemon(benchmark::State& state) {
  grpc_init();
  brevanto::testing::FakeAgent agent;

  // The daemon's service with a connected agent link, on the daemon's server.
  auto registry = std::make_shared<brevanto::RwLocked<brevanto::device::DeviceManager>>(
      brevanto::device::DeviceManager(std::nullopt));
  auto link = std::make_shared<brevanto::RwLocked<brevanto::agent_comms::AgentConnection>>();
  {
    auto record = link->write();
    record->local_port = agent.port();
    record->connected = true;
  }
  auto service = std::make_shared<brevanto::grpc_server::BrevantoServiceImpl>(
      registry, link, brevanto::daemon_log_bus::DaemonLogBus(16));
  auto daemon = brevanto::rpc::start_server(service, 0);
  if (!daemon) {
    state.SkipWithError(daemon.error().outer().c_str());
    return;
  }

  brevanto::bench::SyncTapEcho echo_service;
  int echo_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echo_port);
  builder.RegisterService(&echo_service);
  auto echo = builder.BuildAndStart();

  auto daemon_stub = stub_for((*daemon)->port);
  auto echo_stub = stub_for(echo_port);
  auto cache = brevanto::agent_comms::new_agent_stream_cache();

  brevanto::TapRequest request;
  request.set_request_id("bench-tap");
  request.mutable_selector()->set_text("Login");
  const AgentCommand tap = AgentCommand::Tap{.selector = {{"text", "Login"}}, .timeout = {}};

  auto grpc_tap = [&request](brevanto::BrevantoService::Stub& stub) {
    grpc::ClientContext context;
    brevanto::ActionResponse reply;
    return stub.Tap(&context, request, &reply).ok() && reply.success();
  };
  Series series[] = {
      {"a: Tap through the daemon to the fake agent", [&] { return grpc_tap(*daemon_stub); }},
      {"b: agent round trip alone", [&] {
         auto reply = brevanto::agent_comms::send_with_persistent_cache(cache, agent.port(), tap,
                                                                        std::chrono::seconds(30));
         return reply && reply->success;
       }},
      {"c: bare generated grpc++ call", [&] { return grpc_tap(*echo_stub); }},
  };

  for (auto _ : state) {
    for (auto& s : series) {
      for (int i = 0; i < kWarmUpCalls; ++i) s.call();
    }
    for (int round = 0; round < kRounds; ++round) {
      for (auto& s : series) {
        for (int i = 0; i < kCallsPerRound; ++i) {
          auto start = Clock::now();
          bool ok = s.call();
          s.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (!ok) {
            state.SkipWithError(s.name);
            return;
          }
        }
      }
    }
  }

  for (auto& s : series) {
    std::sort(s.micros.begin(), s.micros.end());
    std::printf("%-46s calls %zu  p50 %8.1f us  p99 %8.1f us\n", s.name, s.micros.size(), s.at(0.5), s.at(0.99));
  }
  const double p50_parts = series[1].at(0.5) + series[2].at(0.5);
  const double p99_parts = series[1].at(0.99) + series[2].at(0.99);
  std::printf("p50: a / (b + c) = %.2f (target <= 1.3); p99: a / (b + c) = %.2f (target <= 1.5)\n",
              series[0].at(0.5) / p50_parts, series[0].at(0.99) / p99_parts);
  state.counters["a_p50_us"] = series[0].at(0.5);
  state.counters["b_p50_us"] = series[1].at(0.5);
  state.counters["c_p50_us"] = series[2].at(0.5);
  state.counters["p50_ratio"] = series[0].at(0.5) / p50_parts;
  state.counters["p99_ratio"] = series[0].at(0.99) / p99_parts;
  echo->Shutdown();
}

BENCHMARK(BM_TapThroughTheDaemon)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
