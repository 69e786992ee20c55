// One entry of a session's outgoing frame queue.
#pragma once

#include "lib/base/sync.h"
#include "mux/frame/frame.h"

#include <string>

namespace tavro::mux {
class Stream;
}

namespace tavro::mux::detail {

struct WriteReq {
    enum class State : std::uint8_t { Queued, InFlight, Done };

    WriteReq* next = nullptr;
    WriteReq* prev = nullptr;
    frame::Frame frame;
    // A copy of the payload, for a requester that may leave before the frame
    // is written (a deadline): the writer may still be sending it then.
    std::string owned;
    State state = State::Queued;
    bool waited = false;        // a requester waits for the result
    bool abandoned = false;     // the requester left; the writer frees the entry
    Stream* wndOwner = nullptr; // a window update that can still take more increment
    std::uint32_t wndInc = 0;
    Result<void> result;
    Event done;
};

} // namespace tavro::mux::detail
