// The controller builds the agent's components from the completed
// configuration, runs each in a task of its own, ends the run when the first
// one returns, then stops all of them concurrently and waits for them.
#pragma once

#include "lib/base/async.h"
#include "lib/base/component.h"
#include "log/log.h"
#include "tavro/config/config.h"

#include <functional>
#include <memory>
#include <vector>

namespace tavro {

class controller {
public:
    explicit controller(std::shared_ptr<const Config> cfg);

    // Builds and runs the components; returns when all have ended, with the
    // error that ended the run, or none.
    Task<Result<void>> Run();

    // Runs an already built list of components (the second half of Run).
    Task<Result<void>> runComponents(std::vector<std::shared_ptr<Component>> comps);

private:
    Result<std::vector<std::shared_ptr<Component>>> buildComponents(const Executor& ex);

    log::Logger log_;
    std::shared_ptr<const Config> cfg_;
};

std::shared_ptr<controller> newController(std::shared_ptr<const Config> cfg);

} // namespace tavro
