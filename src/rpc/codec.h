// Reading request messages with exact failure texts, and writing replies.
//
// protobuf's own parser accepts inputs that must be refused here (over-long
// varints, wrong wire types on known fields) and names no field when it
// fails, so requests are decoded by our own reader, driven by the message
// descriptors, into the generated classes.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto::rpc {

constexpr int kRecursionBudget = 100;

struct DecodeError {
  std::string reason;
  // (message name, field name), innermost first.
  std::vector<std::pair<std::string, std::string>> contexts;

  // "failed to decode Protobuf message: Msg.field: ...: reason"
  std::string text() const;
};

// Merges the bytes of one message into `message` (normally freshly default).
// All bytes are consumed; on failure the message's contents are unspecified.
std::optional<DecodeError> decode_message(std::string_view bytes, google::protobuf::Message& message);

// Writes a message: proto3 defaults left out, fields in ascending order, and a
// negative-zero float left out like a zero.
std::string encode_message(google::protobuf::Message& message);

}  // namespace brevanto::rpc
