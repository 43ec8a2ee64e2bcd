// Header lists to and from the RPC's HeaderEntry records.
#include "network_proxy/rpc_headers.h"

namespace brevanto::network_proxy {

// Appends after whatever `out` already holds, keeping each header's name and value and the list's
// order.
void to_rpc_headers(const HeaderList& headers, google::protobuf::RepeatedPtrField<brevanto::HeaderEntry>& out) {
  // Reserving room for the existing entries plus the new ones lets the appends below grow the
  // field at most once.
  out.Reserve(out.size() + static_cast<int>(headers.size()));
  for (const Header& header : headers) {
    brevanto::HeaderEntry* entry = out.Add();
    entry->set_name(header.name);
    entry->set_value(header.value);
  }
}

// Builds a new list in the entries' order, one Header per entry; an empty field gives an empty
// list.
HeaderList from_rpc_headers(const google::protobuf::RepeatedPtrField<brevanto::HeaderEntry>& entries) {
  HeaderList headers;
  headers.reserve(static_cast<size_t>(entries.size()));
  for (const brevanto::HeaderEntry& entry : entries) headers.push_back(Header{entry.name(), entry.value()});
  return headers;
}

}  // namespace brevanto::network_proxy
