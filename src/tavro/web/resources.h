// The records the local API answers with, as JSON values in the key order
// clients see.
#pragma once

#include "api/router.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/tunnel/tunnel.h"

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

namespace tavro::web {

// RFC 3339 in whole seconds with the local zone's offset at that time ("Z"
// when it is UTC): "2017-06-01T12:30:05+02:00".
std::string rfc3339(std::chrono::system_clock::time_point t);

// A header name in its canonical form: "content-type" -> "Content-Type".
// Names with characters outside a token are kept as they are.
std::string canonicalHeaderKey(std::string_view name);

// {"name", "uri", "public_url", "proto", "config": {"addr", "inspect"}, "metrics"}
boost::json::value tunnelResource(const api::Router& routes, const tunnel& t);
// {"uri", "id", "tunnel_name", "remote_addr", "start", "duration", "request", "response"}
boost::json::value requestResource(const api::Router& routes, const storage::InspectEntry& e);

std::string base64(std::string_view bytes);

} // namespace tavro::web
