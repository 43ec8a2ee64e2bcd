/*
 * Decodes protobuf wire bytes into a generated message, checking each known field's wire type, and
 * serialises replies. Reader is a cursor over the input. decode_fields reads keys and finds each
 * field by number. Unknown fields go to skip_field; known ones go to decode_value, which recurses
 * through decode_nested for message fields and takes one from the recursion budget per nesting
 * level. When a failure passes back out through each decode_fields level, that level appends its
 * (message, field) pair to the error. encode_message first clears negative-zero floats, using a
 * process-wide cache that records which descriptors can hold floats, and then serialises.
 */
#include "rpc/codec.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/text.h"

namespace brevanto::rpc {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The values are the protobuf wire type numbers carried in the low three bits of each key.
enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The "?" covers the wire types 6 and 7, which key() has already refused.
const char* wire_type_name(uint32_t wire_type) {
  static constexpr const char* kNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return wire_type < 6 ? kNames[wire_type] : "?";
}

// Contexts start empty; each decode_fields level the error passes through on its way out adds one.
DecodeError error(std::string reason) { return DecodeError{std::move(reason), {}}; }

// Reader does not own the bytes. The views returned by take point into the caller's input, which
// must outlive them.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : pos_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(pos_ + bytes.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  const uint8_t* pos() const { return pos_; }

  // At most ten bytes, the tenth 0 or 1.
  std::optional<DecodeError> varint(uint64_t& value) {
    // Reads base-128 with the low group first: 0xAC 0x02 gives 0x2C | (2 << 7) = 300 and moves two
    // bytes on. The tenth byte's group starts at bit 63, so only 0 or 1 fits. On an error, pos_
    // does not move.
    value = 0;
    for (int count = 0; count < 10 && pos_ + count < end_; ++count) {
      uint8_t byte = pos_[count];
      value |= static_cast<uint64_t>(byte & 0x7F) << (count * 7);
      if (byte < 0x80) {
        if (count == 9 && byte >= 2) return error("invalid varint");
        pos_ += count + 1;
        return std::nullopt;
      }
    }
    return error("invalid varint");
  }

  // A key is (field << 3) | wire type, so 0x08 means field 1, Varint. Keys above 32 bits and field
  // number 0 are refused.
  std::optional<DecodeError> key(uint32_t& field_number, uint32_t& wire_type) {
    uint64_t key;
    if (auto e = varint(key)) return e;
    if (key > 0xFFFFFFFFull) return error("invalid key value: " + std::to_string(key));
    wire_type = static_cast<uint32_t>(key & 7);
    if (wire_type > 5) return error("invalid wire type value: " + std::to_string(wire_type));
    field_number = static_cast<uint32_t>(key >> 3);
    if (field_number == 0) return error("invalid tag value: 0");
    return std::nullopt;
  }

  // A length prefix that must fit in what is left of the whole payload.
  std::optional<DecodeError> length(size_t& out) {
    // This is checked against the end of the whole payload, not a nested message's end.
    // decode_nested catches an overrun afterwards.
    uint64_t len;
    if (auto e = varint(len)) return e;
    if (len > remaining()) return error("buffer underflow");
    out = static_cast<size_t>(len);
    return std::nullopt;
  }

  // Used to skip over values. It refuses to move past the end.
  std::optional<DecodeError> advance(uint64_t count) {
    if (count > remaining()) return error("buffer underflow");
    pos_ += count;
    return std::nullopt;
  }

  // There is no bounds check here: each caller checks remaining() or length() first.
  std::string_view take(size_t count) {
    std::string_view out(reinterpret_cast<const char*>(pos_), count);
    pos_ += count;
    return out;
  }

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

// Every repeated field expects LengthDelimited, so a repeated field sent with any other wire type
// fails the check in decode_value.
uint32_t expected_wire_type(const FieldDescriptor* field) {
  if (field->is_repeated()) return kLengthDelimited;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_ENUM:
      return kVarint;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return kThirtyTwoBit;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return kSixtyFourBit;
    case FieldDescriptor::CPPTYPE_STRING:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return kLengthDelimited;
  }
  // Only reached if cpp_type returns a value outside the listed cases.
  return kLengthDelimited;
}

// Declared ahead because decode_nested and decode_fields call each other.
std::optional<DecodeError> decode_fields(Reader& reader, const uint8_t* end, Message& message, int budget);

// Drops one field the message does not declare.
std::optional<DecodeError> skip_field(Reader& reader, uint32_t wire_type, uint32_t field_number, int budget) {
  // Each group nesting level uses one unit of budget. A group is skipped by reading keys until an
  // end tag with the same field number, and any other number fails. An end tag reached outside a
  // group is an error.
  if (budget <= 0) return error("recursion limit reached");
  switch (wire_type) {
    case kVarint: {
      uint64_t ignored;
      return reader.varint(ignored);
    }
    case kThirtyTwoBit:
      return reader.advance(4);
    case kSixtyFourBit:
      return reader.advance(8);
    case kLengthDelimited: {
      uint64_t len;
      if (auto e = reader.varint(len)) return e;
      return reader.advance(len);
    }
    case kStartGroup:
      while (true) {
        uint32_t inner_number, inner_wire_type;
        if (auto e = reader.key(inner_number, inner_wire_type)) return e;
        if (inner_wire_type == kEndGroup) {
          if (inner_number != field_number) return error("unexpected end group tag");
          return std::nullopt;
        }
        if (auto e = skip_field(reader, inner_wire_type, inner_number, budget - 1)) return e;
      }
    case kEndGroup:
    default:
      return error("unexpected end group tag");
  }
}

// A nested message's bytes: the declared length, then fields up to exactly its end.
std::optional<DecodeError> decode_nested(Reader& reader, Message& nested, int budget) {
  // Example: a length of 3 whose last inner field takes 4 bytes stops the loop at end + 1, which
  // fails the exact-end check below.
  if (budget <= 0) return error("recursion limit reached");
  size_t len;
  if (auto e = reader.length(len)) return e;
  const uint8_t* end = reader.pos() + len;
  if (auto e = decode_fields(reader, end, nested, budget - 1)) return e;
  if (reader.pos() != end) return error("delimited length exceeded");
  return std::nullopt;
}

std::optional<DecodeError> decode_value(Reader& reader, uint32_t wire_type, Message& message,
                                        const FieldDescriptor* field, int budget) {
  // The check comes before any read, so a string field sent as a varint fails with "invalid wire
  // type: Varint (expected LengthDelimited)".
  uint32_t expected = expected_wire_type(field);
  if (wire_type != expected) {
    return error(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                             wire_type_name(expected)));
  }
  const Reflection* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_ENUM: {
      // The varint is cut down to each type's width, so a negative int32 sent as a ten-byte
      // sign-extended varint casts back to its value. For bool, any non-zero value is true.
      uint64_t value;
      if (auto e = reader.varint(value)) return e;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, value != 0); break;
        case FieldDescriptor::CPPTYPE_INT32: reflection->SetInt32(&message, field, static_cast<int32_t>(value)); break;
        case FieldDescriptor::CPPTYPE_UINT32: reflection->SetUInt32(&message, field, static_cast<uint32_t>(value)); break;
        case FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&message, field, static_cast<int64_t>(value)); break;
        case FieldDescriptor::CPPTYPE_UINT64: reflection->SetUInt64(&message, field, value); break;
        default: reflection->SetEnumValue(&message, field, static_cast<int>(value)); break;
      }
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (reader.remaining() < 4) return error("buffer underflow");
      float value;
      std::memcpy(&value, reader.take(4).data(), 4);  // little-endian host
      reflection->SetFloat(&message, field, value);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      if (reader.remaining() < 8) return error("buffer underflow");
      double value;
      std::memcpy(&value, reader.take(8).data(), 8);
      reflection->SetDouble(&message, field, value);
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      size_t len;
      // The length is checked against the remaining bytes, which makes the unchecked take safe to
      // call. The UTF-8 check applies only to string fields, not bytes fields.
      if (auto e = reader.length(len)) return e;
      std::string_view bytes = reader.take(len);
      if (field->type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(bytes)) {
        return error("invalid string value: data is not UTF-8 encoded");
      }
      if (field->is_repeated()) {
        reflection->AddString(&message, field, std::string(bytes));
      } else {
        reflection->SetString(&message, field, std::string(bytes));
      }
      return std::nullopt;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (field->is_repeated()) {
        // The element joins the list only once it decoded.
        std::unique_ptr<Message> element(reflection->GetMessageFactory()
                                             ->GetPrototype(field->message_type())
                                             ->New());
        if (auto e = decode_nested(reader, *element, budget)) return e;
        // On success, ownership passes to the message. On failure, unique_ptr frees the partly
        // decoded element.
        reflection->AddAllocatedMessage(&message, field, element.release());
        return std::nullopt;
      }
      // Present from here on; a second occurrence merges into it, and a oneof
      // member that was not the current one starts from its default.
      return decode_nested(reader, *reflection->MutableMessage(&message, field), budget);
    }
  }
  // Only reached for a cpp_type outside the listed cases.
  return std::nullopt;
}

// Reads fields until pos reaches end. A failure inside Outer.a's nested field Inner.b gives the
// contexts [(Inner, b), (Outer, a)], printed as "Inner.b: Outer.a: reason". For a member of a real
// oneof, the oneof's name is recorded instead of the field's.
std::optional<DecodeError> decode_fields(Reader& reader, const uint8_t* end, Message& message, int budget) {
  const Descriptor* descriptor = message.GetDescriptor();
  while (reader.pos() < end) {
    uint32_t number, wire_type;
    if (auto e = reader.key(number, wire_type)) return e;
    const FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(number));
    if (!field) {
      if (auto e = skip_field(reader, wire_type, number, budget)) return e;
      continue;
    }
    if (auto e = decode_value(reader, wire_type, message, field, budget)) {
      const auto* oneof = field->real_containing_oneof();
      e->contexts.emplace_back(descriptor->name(), oneof ? oneof->name() : field->name());
      return e;
    }
  }
  return std::nullopt;
}

// A memoised walk over message fields. The descriptor is marked false on entry so that a type
// containing itself ends the recursion. The final answer overwrites that mark.
bool contains_float(const Descriptor* descriptor, std::unordered_map<const Descriptor*, bool>& seen) {
  if (auto it = seen.find(descriptor); it != seen.end()) return it->second;
  seen[descriptor] = false;  // breaks cycles (Selector contains Selector)
  bool found = false;
  for (int i = 0; i < descriptor->field_count() && !found; ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT || field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      found = true;
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      found = contains_float(field->message_type(), seen);
    }
  }
  seen[descriptor] = found;
  return found;
}

// The cache is keyed by descriptor pointer and lives for the process. The lock is held for the
// whole walk so concurrent callers never touch the map at the same time.
bool has_float_fields(const Descriptor* descriptor) {
  static std::mutex mutex;
  static std::unordered_map<const Descriptor*, bool> cache;
  std::lock_guard lock(mutex);
  return contains_float(descriptor, cache);
}

// protobuf writes a float whose bits are not all zero, so -0.0 would go out;
// our replies leave it out like 0.0.
void clear_negative_zeros(Message& message) {
  // Messages with no float or double anywhere in their tree skip the reflection walk.
  if (!has_float_fields(message.GetDescriptor())) return;
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields lists only the fields that are set. A -0.0 has its sign bit set, so it is listed,
  // and setting it to 0.0 makes it absent from the output. Repeated floats are left as they are.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && !field->is_repeated()) {
      float value = reflection->GetFloat(message, field);
      if (value == 0.0f && std::signbit(value)) reflection->SetFloat(&message, field, 0.0f);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && !field->is_repeated()) {
      double value = reflection->GetDouble(message, field);
      if (value == 0.0 && std::signbit(value)) reflection->SetDouble(&message, field, 0.0);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          clear_negative_zeros(*reflection->MutableRepeatedMessage(&message, field, i));
      } else {
        clear_negative_zeros(*reflection->MutableMessage(&message, field));
      }
    }
  }
}

}  // namespace

// Contexts are written in stored order, innermost first, and the reason comes last.
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : contexts) out += message + "." + field + ": ";
  out += reason;
  return out;
}

// The end passed in is the end of the whole input, so decoding only stops once every byte has been
// read or an error occurs.
std::optional<DecodeError> decode_message(std::string_view bytes, Message& message) {
  Reader reader(bytes);
  return decode_fields(reader, reader.pos() + reader.remaining(), message, kRecursionBudget);
}

// The message is changed in place before serialising, which is why it is taken by non-const
// reference.
std::string encode_message(Message& message) {
  clear_negative_zeros(message);
  std::string out;
  message.SerializeToString(&out);
  return out;
}

}  // namespace brevanto::rpc
