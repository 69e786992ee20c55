#include "log/logger.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tavro::log {

namespace {

// A logger's handler slot. Readers take the current handler with one atomic
// load and no reference count; in exchange every handler ever installed is
// kept until the slot dies, so a reader never sees a freed handler.
class SwapHandler final : public Handler {
public:
    explicit SwapHandler(HandlerPtr h) : cur_(h.get()), current_(std::move(h)) {}

    Result<void> Log(const Record& r) override { return cur_.load(std::memory_order_acquire)->Log(r); }
    bool Enabled(Lvl lvl) const override { return cur_.load(std::memory_order_acquire)->Enabled(lvl); }

    void Swap(HandlerPtr h) {
        if (!h) h = DiscardHandler();
        std::lock_guard lock(mu_);
        if (std::find(retired_.begin(), retired_.end(), current_) == retired_.end()) {
            retired_.push_back(current_);
        }
        current_ = std::move(h);
        cur_.store(current_.get(), std::memory_order_release);
    }

    HandlerPtr Get() const {
        std::lock_guard lock(mu_);
        return current_;
    }

private:
    std::atomic<Handler*> cur_;
    mutable std::mutex mu_;
    HandlerPtr current_;
    std::vector<HandlerPtr> retired_;
};

} // namespace

struct Logger::Impl {
    std::vector<Value> ctx;
    ValueStore store;
    std::shared_ptr<SwapHandler> slot;
};

Logger::Logger() : Logger(Root().New()) {}

Logger& Root() {
    // Never destroyed: other static objects may log while they are torn down.
    static Logger* root = [] {
        auto impl = std::make_shared<Logger::Impl>();
        impl->slot = std::make_shared<SwapHandler>(StdoutHandler());
        return new Logger(std::move(impl));
    }();
    return *root;
}

Logger Logger::newChild(std::span<const Value> pairs) const {
    auto impl = std::make_shared<Impl>();
    impl->ctx.reserve(impl_->ctx.size() + pairs.size());
    impl->ctx = impl_->ctx;
    impl->store = impl_->store;
    for (const Value& v : pairs)
        impl->ctx.push_back(impl->store.own(v));
    impl->slot = std::make_shared<SwapHandler>(impl_->slot);
    return Logger(std::move(impl));
}

void Logger::emit(Lvl lvl, std::string_view msg, std::span<const Value> call) const noexcept {
    if (!impl_->slot->Enabled(lvl)) return;
    Record r{std::chrono::system_clock::now(), lvl, msg, Context(impl_->ctx, call), RecordKeyNames{}};
    try {
        (void)impl_->slot->Log(r);
    } catch (...) {
        // A value whose text throws, or memory running out while formatting:
        // the record is lost, the caller goes on.
    }
}

bool Logger::Enabled(Lvl lvl) const noexcept {
    return impl_->slot->Enabled(lvl);
}

HandlerPtr Logger::GetHandler() const {
    return impl_->slot->Get();
}

void Logger::SetHandler(HandlerPtr h) const {
    impl_->slot->Swap(std::move(h));
}

std::span<const Value> Logger::OwnContext() const {
    return impl_->ctx;
}

} // namespace tavro::log
