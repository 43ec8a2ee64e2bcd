// The boundary between the proxy's header lists and the RPC's HeaderEntry
// records: the only place the proxy meets the generated message types.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "brevanto.pb.h"
#include "network_proxy/http_message.h"

namespace brevanto::network_proxy {

// Appends the headers, in order, to an RPC message's header field.
void to_rpc_headers(const HeaderList& headers, google::protobuf::RepeatedPtrField<brevanto::HeaderEntry>& out);

HeaderList from_rpc_headers(const google::protobuf::RepeatedPtrField<brevanto::HeaderEntry>& entries);

}  // namespace brevanto::network_proxy
