// Recording exchanges, the shared 502 answer and the RPC header boundary.
#include "network_proxy/proxy_state.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "network_proxy/rpc_headers.h"
#include "support/fake_network_handler.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"

namespace brevanto::network_proxy {
namespace {

using testing::FakeNetworkHandler;
using testing::LogCapture;
using testing::ScriptedStream;

ParsedRequest post(std::string body) {
  return ParsedRequest{"POST", "/upload?x=1", {{"Host", "api"}, {"X-A", "1"}}, std::move(body), "", std::nullopt};
}

TEST(RecordEntry, BuildsTheEntryAndCutsBodies) {
  LogCapture logs("brevanto_core=debug");
  Locked<ProxyState> state;
  ProxyResponse response{{{"content-TYPE", "text/plain"}, {"Content-Type", "x"}}, std::string(1048577, 'r'), "", 201};
  uint64_t started = unix_time_ms() - 1500;
  record_entry(state, post(std::string(3 * 1048576, 'q')), response, "api", true, Disposition::Continued, started);

  auto locked = state.lock();
  ASSERT_EQ(locked->entries.size(), 1u);
  const CapturedEntry& entry = locked->entries[0];
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.url, "https://api/upload?x=1");
  EXPECT_EQ(entry.content_type, "text/plain");
  EXPECT_EQ(entry.request_headers, (HeaderList{{"Host", "api"}, {"X-A", "1"}}));
  EXPECT_EQ(entry.response_headers, response.headers);
  EXPECT_EQ(entry.request_body, std::string(1048576, 'q'));
  EXPECT_EQ(entry.request_body_size, 3145728u);
  EXPECT_EQ(entry.response_body.size(), 1048576u);
  EXPECT_EQ(entry.response_body_size, 1048577u);
  EXPECT_EQ(entry.disposition, Disposition::Continued);
  EXPECT_EQ(entry.started_at_ms, started);
  EXPECT_GE(entry.duration_ms, 1500u);
  EXPECT_LT(entry.duration_ms, 60000u);
  EXPECT_EQ(entry.status_code, 201);
  EXPECT_TRUE(entry.is_https);

  auto captured = logs.with_message("HTTP request captured (MITM)");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].level, log::Level::Debug);
  EXPECT_EQ(captured[0].target, "brevanto_core::network_proxy");
  EXPECT_EQ(captured[0].field("method"), "POST");
  EXPECT_EQ(captured[0].field("url"), "https://api/upload?x=1");
  EXPECT_EQ(captured[0].field("status_code"), "201");
}

TEST(RecordEntry, PlainHostNoContentTypeAndAClockSteppedBack) {
  Locked<ProxyState> state;
  record_entry(state, post("abc"), ProxyResponse{{}, "", "", 0}, "h", false, Disposition::None, unix_time_ms() + 60000);
  auto locked = state.lock();
  ASSERT_EQ(locked->entries.size(), 1u);
  EXPECT_EQ(locked->entries[0].url, "http://h/upload?x=1");
  EXPECT_EQ(locked->entries[0].content_type, "");
  EXPECT_EQ(locked->entries[0].request_body, "abc");
  EXPECT_EQ(locked->entries[0].duration_ms, 0u);
}

TEST(WriteBadGateway, AnswersRecordsAndLogsTheCauseWithoutAHandler) {
  Locked<ProxyState> state;
  ScriptedStream client;
  testing::LogCapture logs;
  write_bad_gateway(client, post("b"), "api:8443", Disposition::Continued, nullptr, true, state, unix_time_ms(),
                    "connection refused");
  // The entry has no room for the cause: the log line carries it, with the origin.
  EXPECT_EQ(logs.with_message("Answering 502 Bad Gateway for api:8443: connection refused").size(), 1u);
  EXPECT_EQ(logs.at_level(log::Level::Warn).size(), 1u);
  EXPECT_EQ(client.written(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto locked = state.lock();
  ASSERT_EQ(locked->entries.size(), 1u);
  EXPECT_EQ(locked->entries[0].status_code, 502);
  EXPECT_EQ(locked->entries[0].response_body, "");
  EXPECT_EQ(locked->entries[0].disposition, Disposition::Continued);
  EXPECT_EQ(locked->entries[0].url, "https://api:8443/upload?x=1");
}

TEST(WriteBadGateway, TellsTheHandlerAndRecordsEvenWhenTheWriteFails) {
  Locked<ProxyState> state;
  ScriptedStream client;
  client.fail_writes("broken pipe");
  auto handler = std::make_shared<FakeNetworkHandler>();
  write_bad_gateway(client, post("b"), "api", Disposition::None, handler, false, state, unix_time_ms(), "refused");
  EXPECT_EQ(client.write_count(), 1u);
  auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "notify_response");
  EXPECT_EQ(calls[0].host, "api");
  EXPECT_FALSE(calls[0].is_https);
  EXPECT_EQ(calls[0].disposition, Disposition::None);
  ASSERT_TRUE(calls[0].response);
  EXPECT_EQ(calls[0].response->status, 502);
  EXPECT_EQ(calls[0].request.body, "b");
  EXPECT_EQ(state.lock()->entries.size(), 1u);
}

TEST(DispositionText, TheRecordedWords) {
  EXPECT_EQ(disposition_text(Disposition::None), "");
  EXPECT_EQ(disposition_text(Disposition::Mocked), "mocked");
  EXPECT_EQ(disposition_text(Disposition::Aborted), "aborted");
  EXPECT_EQ(disposition_text(Disposition::Continued), "continued");
}

TEST(RpcHeaders, RoundTripKeepsOrderAndDuplicates) {
  HeaderList headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X", ""}};
  brevanto::InterceptedRequest message;
  message.add_headers()->set_name("Existing");
  to_rpc_headers(headers, *message.mutable_headers());
  ASSERT_EQ(message.headers_size(), 4);
  EXPECT_EQ(message.headers(1).name(), "Set-Cookie");
  EXPECT_EQ(message.headers(2).value(), "b=2");
  HeaderList back = from_rpc_headers(message.headers());
  back.erase(back.begin());
  EXPECT_EQ(back, headers);
}

}  // namespace
}  // namespace brevanto::network_proxy
