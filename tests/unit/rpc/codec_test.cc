/*
 * Checks the Protobuf codec against wire bytes built by hand, so that expectations do not rest on
 * the generated encoder. Small helpers write varints, keys and length-delimited or fixed32 fields,
 * and nest by wrapping one field's bytes in another. Decode failures are compared as full texts: a
 * fixed prefix, then one "Message.field: " context per level, innermost first, then the reason.
 * Other cases check the recursion budget, defaults, last-wins fields, oneofs, merges and presence,
 * and encode cases compare hex dumps of encode_message's output.
 */
#include "rpc/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "brevanto.pb.h"

namespace brevanto::rpc {
namespace {

// Wire-building helpers.
std::string varint(uint64_t v) {
  // Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
  // gives 0xAC 0x02, and the largest uint64 takes ten bytes.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// Field number above, wire type in the low three bits: field 16 with type 2 is 130, written 0x82
// 0x01.
std::string key(uint32_t field, uint32_t wire_type) { return varint((uint64_t{field} << 3) | wire_type); }
// Wire type 2: key, payload size as a varint, payload; wrapping one len_field in another builds a
// submessage.
std::string len_field(uint32_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
std::string varint_field(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }
// Wire type 5 followed by the float's four bytes as they lie in memory.
std::string float_field(uint32_t field, float f) {
  std::string out = key(field, 5);
  char raw[4];
  std::memcpy(raw, &f, 4);
  return out + std::string(raw, 4);
}
// Each byte as two uppercase hex digits and a space ("\x1A\x00" gives "1A 00 "), so a mismatch
// shows readable bytes.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  return out;
}

// "ok" on success, so a case that should fail but decodes shows that word in the mismatch.
template <class T>
std::string decode_error(const std::string& bytes) {
  T message;
  auto failure = decode_message(bytes, message);
  return failure ? failure->text() : "ok";
}

template <class T>
T decode_ok(const std::string& bytes) {
  T message;
  auto failure = decode_message(bytes, message);
  // gtest builds the streamed message only when the assertion fails, so text() is called only on a
  // failure that is present; the message is returned either way.
  EXPECT_FALSE(failure) << failure->text();
  return message;
}

// A Selector nested `levels` deep through `parent` (the outermost is level 1).
std::string selector_chain(int levels) {
  std::string inner;
  // Built from the innermost out: pass 0 leaves an empty Selector, each later pass wraps the chain
  // as field 10 (parent), so levels 3 gives len_field(10, len_field(10, "")).
  for (int i = 0; i < levels; ++i) inner = i == 0 ? "" : len_field(10, inner);
  return inner;
}

TEST(Decode, FailureTexts) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // Contexts read innermost first and name a oneof by the oneof's name: a bad role name gives
  // "RoleSelector.role: Selector.selector: TapRequest.selector: ". In the varint cases, ten 0x80
  // bytes and a further byte make eleven bytes, and a tenth byte of 2 would set bit 64. In "field
  // ends past nested length", the inner length of 3 runs past the outer length of 2, so the bytes
  // after it do not help.
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"bad utf8 request_id", len_field(1, "\xff"), "TapRequest.request_id: invalid string value: data is not UTF-8 encoded"},
      {"varint on string", varint_field(1, 5), "TapRequest.request_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"length past end", key(1, 2) + varint(10) + "abc", "TapRequest.request_id: buffer underflow"},
      {"truncated varint", key(3, 0) + "\x80\x80", "TapRequest.timeout_ms: invalid varint"},
      {"eleven byte varint", key(3, 0) + std::string(10, '\x80') + "\x01", "TapRequest.timeout_ms: invalid varint"},
      {"tenth byte 2", key(3, 0) + std::string(9, '\x80') + "\x02", "TapRequest.timeout_ms: invalid varint"},
      {"tag zero", varint(0), "invalid tag value: 0"},
      {"wire type 6", varint((5 << 3) | 6), "invalid wire type value: 6"},
      {"wire type 7", varint((5 << 3) | 7), "invalid wire type value: 7"},
      {"key too large", varint(uint64_t{1} << 32), "invalid key value: 4294967296"},
      {"truncated key", "\x80", "invalid varint"},
      {"lone end group", key(99, 4), "unexpected end group tag"},
      {"mismatched end group", key(99, 3) + key(98, 4), "unexpected end group tag"},
      {"unclosed group", key(99, 3) + varint_field(1, 1), "invalid varint"},
      {"skipped fixed64 short", key(99, 1) + "1234", "buffer underflow"},
      {"skipped length short", key(99, 2) + varint(5) + "ab", "buffer underflow"},
      {"nested role utf8", len_field(2, len_field(1, len_field(1, "\xc3\x28"))),
       "RoleSelector.role: Selector.selector: TapRequest.selector: invalid string value: data is not UTF-8 encoded"},
      {"nested parent kind", len_field(2, len_field(10, len_field(2, "\xff"))),
       "Selector.selector: Selector.parent: TapRequest.selector: invalid string value: data is not UTF-8 encoded"},
      {"field ends past nested length", key(2, 2) + varint(2) + key(2, 2) + varint(3) + "abc",
       "TapRequest.selector: delimited length exceeded"},
      {"nested length past end", key(2, 2) + varint(9) + "ab", "TapRequest.selector: buffer underflow"},
  };
  // Every text is checked whole, prefix included.
  for (const auto& c : cases) EXPECT_EQ(decode_error<TapRequest>(c.bytes), prefix + c.text) << c.name;
}

TEST(Decode, WrongWireTypeOnFloat) {
  // x is field 2 of wire type 5, so a varint is refused and two bytes fall short of four.
  EXPECT_EQ(decode_error<TapCoordinatesRequest>(varint_field(2, 1)),
            "failed to decode Protobuf message: TapCoordinatesRequest.x: invalid wire type: Varint (expected ThirtyTwoBit)");
  EXPECT_EQ(decode_error<TapCoordinatesRequest>(key(2, 5) + "\x00\x00"),
            "failed to decode Protobuf message: TapCoordinatesRequest.x: buffer underflow");
  // 0x3F800000 read little-endian is 1.0f; with two x fields the later one wins.
  auto ok = decode_ok<TapCoordinatesRequest>(key(2, 5) + std::string("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(ok.x(), 1.0f);
  auto replaced = decode_ok<TapCoordinatesRequest>(float_field(2, 3.5f) + float_field(2, -2.0f));
  EXPECT_EQ(replaced.x(), -2.0f);
}

TEST(Decode, RecursionBudget) {
  // 100 Selector levels below the request decode; 101 do not.
  auto ok = decode_ok<TapRequest>(len_field(2, selector_chain(100)));
  int depth = 0;
  for (const Selector* s = &ok.selector(); s->has_parent(); s = &s->parent()) ++depth;
  EXPECT_EQ(depth, 99);

  TapRequest message;
  // 101 levels fail, with 100 Selector.parent contexts, innermost first, then TapRequest.selector
  // last.
  auto failure = decode_message(len_field(2, selector_chain(101)), message);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, "recursion limit reached");
  ASSERT_EQ(failure->contexts.size(), 101u);
  using Context = std::pair<std::string, std::string>;
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(failure->contexts[i], Context("Selector", "parent"));
  EXPECT_EQ(failure->contexts[100], Context("TapRequest", "selector"));

  // At the 100th level an undeclared field and a role also exceed the budget.
  std::string innermost_unknown = varint_field(99, 1);
  std::string chain = innermost_unknown;
  for (int i = 1; i < 100; ++i) chain = len_field(10, chain);
  EXPECT_NE(decode_error<TapRequest>(len_field(2, chain)).find("recursion limit reached"), std::string::npos);
  // A role is one more message level below the 100th Selector, so its decode fails there.
  std::string innermost_role = len_field(1, "");
  chain = innermost_role;
  for (int i = 1; i < 100; ++i) chain = len_field(10, chain);
  EXPECT_NE(decode_error<TapRequest>(len_field(2, chain)).find("Selector.selector: Selector.parent"), std::string::npos);
  // ...while a text kind there is fine.
  chain = len_field(2, "leaf");
  for (int i = 1; i < 100; ++i) chain = len_field(10, chain);
  decode_ok<TapRequest>(len_field(2, chain));
}

TEST(Decode, ValuesAndDefaults) {
  // Empty input decodes to every default, with no selector present.
  auto empty = decode_ok<TapRequest>("");
  EXPECT_EQ(empty.request_id(), "");
  EXPECT_FALSE(empty.has_selector());
  EXPECT_EQ(empty.timeout_ms(), 0u);

  // An empty length-delimited field still marks the selector present, with no oneof member and no
  // parent.
  auto present = decode_ok<TapRequest>(len_field(2, ""));
  EXPECT_TRUE(present.has_selector());
  EXPECT_EQ(present.selector().selector_case(), Selector::SELECTOR_NOT_SET);
  EXPECT_FALSE(present.selector().has_parent());

  auto twice = decode_ok<TapRequest>(len_field(1, "first") + len_field(1, "second"));
  EXPECT_EQ(twice.request_id(), "second");

  // Repeated strings append in order, while varint 2 on the bool field reads as true.
  auto hosts = decode_ok<SetDeviceRequest>(len_field(4, "a") + len_field(4, "b") + len_field(4, "c") +
                                           varint_field(3, 2));
  ASSERT_EQ(hosts.network_hosts_size(), 3);
  EXPECT_EQ(hosts.network_hosts(2), "c");
  EXPECT_TRUE(hosts.network_tracing_enabled());

  // The 32-bit field keeps the low 32 bits: 2^32 + 5 decodes to 5.
  auto wrapped = decode_ok<TypeTextRequest>(varint_field(5, (uint64_t{1} << 32) + 5));
  EXPECT_EQ(wrapped.typing_delay_ms(), 5u);

  // A negative int32 is sign-extended to ten varint bytes and decodes back to -1.
  auto minus_one = decode_ok<SelectOptionRequest>(varint_field(4, static_cast<uint64_t>(-1)));
  EXPECT_EQ(minus_one.index(), -1);
  EXPECT_EQ(varint(static_cast<uint64_t>(-1)).size(), 10u);

  // Undeclared fields of every wire type are skipped.
  auto skipped = decode_ok<TapRequest>(varint_field(99, 7) + key(99, 1) + "12345678" + len_field(99, "xyz") +
                                       key(99, 5) + "1234" + key(99, 3) + varint_field(1, 1) + key(98, 3) +
                                       key(98, 4) + key(99, 4) + len_field(1, "id"));
  EXPECT_EQ(skipped.request_id(), "id");

  decode_ok<PingRequest>(len_field(1, "ignored") + varint_field(7, 1));
}

TEST(Decode, OneofsAndPresence) {
  // Within a oneof the member seen last wins, whichever field number it has.
  auto contains = decode_ok<Selector>(len_field(2, "t") + len_field(3, "c"));
  EXPECT_EQ(contains.selector_case(), Selector::kTextContains);
  auto text = decode_ok<Selector>(len_field(3, "c") + len_field(2, "t"));
  EXPECT_EQ(text.selector_case(), Selector::kText);
  EXPECT_EQ(text.text(), "t");

  // Two role members merge field by field: checked comes from the first, name from the second.
  auto merged = decode_ok<Selector>(len_field(1, varint_field(3, 1)) + len_field(1, len_field(2, "Submit")));
  ASSERT_EQ(merged.selector_case(), Selector::kRole);
  EXPECT_TRUE(merged.role().has_checked());
  EXPECT_TRUE(merged.role().checked());
  EXPECT_EQ(merged.role().name(), "Submit");

  // parent lies outside the oneof, so it can be present with no member set.
  auto parent_only = decode_ok<Selector>(len_field(10, ""));
  EXPECT_EQ(parent_only.selector_case(), Selector::SELECTOR_NOT_SET);
  EXPECT_TRUE(parent_only.has_parent());

  auto absent = decode_ok<RoleSelector>(len_field(1, "button"));
  EXPECT_FALSE(absent.has_checked());
  // checked tracks presence, so an explicit false is still present.
  auto explicit_false = decode_ok<RoleSelector>(varint_field(3, 0));
  EXPECT_TRUE(explicit_false.has_checked());
  EXPECT_FALSE(explicit_false.checked());

  // index then option leaves option, the later member.
  auto last = decode_ok<SelectOptionRequest>(varint_field(4, 2) + len_field(3, "Blue"));
  EXPECT_EQ(last.selection_case(), SelectOptionRequest::kOption);
  EXPECT_EQ(decode_error<SelectOptionRequest>(len_field(3, "\xff")),
            "failed to decode Protobuf message: SelectOptionRequest.selection: invalid string value: data is not UTF-8 encoded");
}

TEST(Decode, RouteMessages) {
  // The action is the later member, field 6.
  auto after_fetch = decode_ok<RouteDecision>(len_field(4, varint_field(1, 200)) + len_field(6, ""));
  EXPECT_EQ(after_fetch.action_case(), RouteDecision::kFulfillAfterFetch);
  auto no_action = decode_ok<RouteDecision>(len_field(1, "i1"));
  EXPECT_EQ(no_action.action_case(), RouteDecision::ACTION_NOT_SET);

  auto empty = decode_ok<NetworkRouteClientMessage>("");
  EXPECT_EQ(empty.msg_case(), NetworkRouteClientMessage::MSG_NOT_SET);
  // Field 4 then field 6 leaves field 6's member, subscribe_events.
  auto subscribe = decode_ok<NetworkRouteClientMessage>(len_field(4, varint_field(9, 1)) + varint_field(6, 1));
  EXPECT_EQ(subscribe.msg_case(), NetworkRouteClientMessage::kSubscribeEvents);

  auto status = decode_ok<RouteFulfill>(varint_field(1, static_cast<uint64_t>(-1)));
  EXPECT_EQ(status.status(), -1);

  // Header value bytes that are not UTF-8, four message levels deep; the text lists all four
  // contexts.
  std::string header = len_field(1, "x-name") + len_field(2, "\xfe");
  std::string decision = len_field(3, len_field(3, header));
  EXPECT_EQ(decode_error<NetworkRouteClientMessage>(len_field(3, decision)),
            "failed to decode Protobuf message: HeaderEntry.value: RouteContinue.headers: RouteDecision.action: "
            "NetworkRouteClientMessage.msg: invalid string value: data is not UTF-8 encoded");

  // Both headers named "a" are kept, and the bytes field takes 0xFF 0x00 without a UTF-8 check.
  auto headers = decode_ok<RouteContinue>(len_field(3, len_field(1, "a")) + len_field(3, len_field(1, "a")) +
                                          len_field(4, std::string("\xff\x00", 2)));
  EXPECT_EQ(headers.headers_size(), 2);  // repeated names are kept
  EXPECT_EQ(headers.post_data(), std::string("\xff\x00", 2));  // bytes are not checked
}

TEST(Encode, BytesAsTheWireRulesGiveThem) {
  ActionResponse action;
  action.set_request_id("r1");
  action.set_success(true);
  // request_id then success (key 0x10, value 1), in field-number order.
  EXPECT_EQ(hex(encode_message(action)), hex(len_field(1, "r1") + "\x10\x01"));

  FindElementResponse found;
  found.mutable_element();
  // An empty submessage that is present is still written: key 0x1A (field 3, type 2) and length 0.
  EXPECT_EQ(hex(encode_message(found)), hex(std::string("\x1A\x00", 2)));

  ElementInfo ratio;
  ratio.set_viewport_ratio(0.5f);
  // Key 0x8D 0x01 is field 17 with type 5; 0x3F000000 little-endian is 0.5f.
  EXPECT_TRUE(encode_message(ratio).ends_with(std::string("\x8D\x01\x00\x00\x00\x3F", 6)));
  ElementInfo role;
  role.set_role("button");
  EXPECT_TRUE(encode_message(role).starts_with("\x82\x01"));

  Bounds bounds;
  bounds.set_left(-1);
  // Key 0x08, then -1 as ten varint bytes: nine 0xFF and a final 0x01.
  EXPECT_EQ(hex(encode_message(bounds)), hex("\x08" + std::string(9, '\xFF') + "\x01"));

  ListDevicesResponse devices;
  for (int i = 0; i < 3; ++i) devices.add_devices();
  // Each empty repeated element is written as its own key and zero length.
  EXPECT_EQ(hex(encode_message(devices)), hex(std::string("\x12\x00\x12\x00\x12\x00", 6)));

  StopNetworkCaptureResponse stopped;
  stopped.set_request_id("r");
  stopped.set_error_message("Network capture is not running");
  EXPECT_EQ(hex(encode_message(stopped)), hex(len_field(1, "r") + len_field(4, "Network capture is not running")));

  NetworkRouteServerMessage unregistered;
  unregistered.mutable_route_unregistered()->set_route_id("r1");
  // Field 3 holding four bytes: route_id "r1" as field 1.
  EXPECT_EQ(hex(encode_message(unregistered)), hex(std::string("\x1A\x04\x0A\x02\x72\x31", 6)));
  NetworkRouteServerMessage empty_member;
  empty_member.mutable_fetched_response();
  EXPECT_EQ(hex(encode_message(empty_member)), hex(std::string("\x22\x00", 2)));

  DeviceLogEntry log_entry;
  log_entry.set_level("info");
  log_entry.set_message("m");
  log_entry.set_timestamp_ms(5);
  EXPECT_EQ(hex(encode_message(log_entry)), hex(len_field(1, "info") + len_field(2, "m") + varint_field(4, 5)));

  ActionResponse defaults;
  // A message holding only defaults encodes to no bytes.
  EXPECT_EQ(encode_message(defaults), "");
}

TEST(Encode, NegativeZeroIsLeftOutAndNanIsWritten) {
  FindElementResponse reply;
  reply.mutable_element()->set_viewport_ratio(-0.0f);
  // -0.0f is left out like 0, so the element encodes as empty.
  EXPECT_EQ(hex(encode_message(reply)), hex(std::string("\x1A\x00", 2)));
  ElementInfo nan;
  nan.set_viewport_ratio(std::nanf(""));
  // NaN is written: a two-byte key and four bytes.
  EXPECT_EQ(encode_message(nan).size(), 6u);
}

}  // namespace
}  // namespace brevanto::rpc
