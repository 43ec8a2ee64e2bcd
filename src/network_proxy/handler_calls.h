// Consulting the interceptor without depending on it: a handler that throws,
// or that does not answer on_request or on_response within
// Timings::handler_timeout, leaves the exchange as if no handler were
// installed (fail-open), and a throwing notification is ignored.
#pragma once

#include <memory>
#include <string_view>

#include "network_proxy/proxy_state.h"

namespace brevanto::network_proxy {

// The handler's decision. The request becomes the handler's version, except
// for PassThrough, which forwards and records the request as it was read;
// the handler's version has no raw bytes.
// Any failure is PassThrough, and so is the end of `connections` (the
// capture's stop), which ends the wait at once: the caller, seeing the
// stop, acts on no decision.
RequestDecision ask_on_request(const std::shared_ptr<NetworkHandler>& handler, ParsedRequest& request,
                               std::string_view host, bool is_https, const Timings& timings,
                               const std::shared_ptr<ConnectionSockets>& connections);

// Lets the handler change the response; on failure, or once `connections`
// end, it stays as it was. A changed response comes back without raw
// bytes, to be encoded again.
void ask_on_response(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request,
                     std::string_view host, bool is_https, ProxyResponse& response, const Timings& timings,
                     const std::shared_ptr<ConnectionSockets>& connections);

void tell_request(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request, std::string_view host,
                  bool is_https);
void tell_response(const std::shared_ptr<NetworkHandler>& handler, const ParsedRequest& request,
                   const ProxyResponse& response, std::string_view host, bool is_https, Disposition disposition);

}  // namespace brevanto::network_proxy
