// The contract of every long-running part of the agent, run by the
// controller: Run does the work and returns when stopped (no error) or failed;
// Stop asks Run to return, never waits, and may be called at any time and more
// than once.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"

#include <string>

namespace tavro {

class Component {
public:
    virtual ~Component() = default;
    virtual std::string Name() const = 0;
    virtual Task<Result<void>> Run() = 0;
    virtual void Stop() = 0;
};

} // namespace tavro
