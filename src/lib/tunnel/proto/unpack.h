// Turning open-ended values (the "Extra" and "Opts" members of received
// messages) into typed records.
#pragma once

#include "lib/tunnel/proto/msg.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace tavro::proto {

// Converts from into into by encoding from as JSON and decoding the text into
// into: the same key matching, null handling and type checks as a received
// message.
template <class From, class Into> Result<void> Unpack(const From& from, Into& into) {
    return Decode(Encode(from), into);
}

// Types the options of a Bind or BindResp: picks the record for proto (exact,
// case-sensitive names), unpacks opts into it and stores it in message.Opts.
template <class Msg>
Result<void> UnpackProtoOpts(std::string_view proto, const BindOpts& opts, Msg& message) {
    BindOpts typed;
    Result<void> r;
    if (proto == "ssh") {
        r = Unpack(opts, typed.emplace<SSHOptions>());
    } else if (proto == "tcp") {
        r = Unpack(opts, typed.emplace<TCPOptions>());
    } else if (proto == "tls") {
        r = Unpack(opts, typed.emplace<TLSOptions>());
    } else if (proto == "http" || proto == "https") {
        r = Unpack(opts, typed.emplace<HTTPOptions>());
    } else {
        return fail("invalid protocol: " + std::string(proto));
    }
    if (!r) return r;
    if constexpr (std::is_same_v<Msg, Bind> || std::is_same_v<Msg, BindResp>) {
        message.Opts = std::move(typed);
        return {};
    } else {
        return fail("unknown type for bindMsg: " + TypedText(message));
    }
}

} // namespace tavro::proto
