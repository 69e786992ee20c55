// The records the local API answers with, as JSON values in the key order
// clients see.
#pragma once

#include "api/router.h"
#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/tunnel/tunnel.h"

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

namespace tavro::web {

// RFC 3339 in whole seconds with the local zone's offset at that time ("Z"
// when it is UTC): "2017-06-01T12:30:05+02:00".
std::string rfc3339(std::chrono::system_clock::time_point t);

// Header names in their canonical form ("content-type" -> "Content-Type")
// as the inspector's records have them.
using serialize::canonicalHeaderKey;

// {"name", "uri", "public_url", "proto", "config": {"addr", "inspect"}, "metrics"}
boost::json::value tunnelResource(const api::Router& routes, const tunnel& t);
// {"uri", "id", "tunnel_name", "remote_addr", "start", "duration", "request", "response"}
boost::json::value requestResource(const api::Router& routes, const storage::InspectEntry& e);

} // namespace tavro::web
