// Fuzz target for the request decoder: the first byte picks a message type of
// the schema, the rest is its payload. A decoded message must encode and decode
// again to the same bytes; nothing may crash or allocate without bound.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "brevanto.pb.h"
#include "rpc/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const google::protobuf::FileDescriptor* file = brevanto::TapRequest::descriptor()->file();
  const google::protobuf::Descriptor* type = file->message_type(data[0] % file->message_type_count());
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (brevanto::rpc::decode_message(payload, *message)) return 0;

  std::string encoded = brevanto::rpc::encode_message(*message);
  std::unique_ptr<google::protobuf::Message> again(prototype->New());
  if (brevanto::rpc::decode_message(encoded, *again)) std::abort();  // our own output must decode
  if (brevanto::rpc::encode_message(*again) != encoded) std::abort();
  return 0;
}
