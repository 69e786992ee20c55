#include "tavrod/request_gate.h"

#include "lib/base/forwarding_conn.h"
#include "tavrod/http_front.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavro::tavrod {

namespace {

namespace http = boost::beast::http;

class GatedConn final : public ForwardingConn<> {
public:
    GatedConn(ConnPtr inner, RequestCheck check)
        : ForwardingConn(std::move(inner)), check_(std::move(check)) {}

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
        for (;;) {
            if (readyPos_ < ready_.size()) {
                std::size_t n = std::min(buf.size(), ready_.size() - readyPos_);
                std::memcpy(buf.data(), ready_.data() + readyPos_, n);
                readyPos_ += n;
                if (readyPos_ == ready_.size()) {
                    ready_.clear();
                    readyPos_ = 0;
                }
                co_return n;
            }
            if (ended_) co_return fail(ErrEOF);
            if (passthrough_) {
                if (!pending_.empty()) {
                    ready_.swap(pending_);
                    continue;
                }
                auto r = co_await lower_->Read(buf);
                co_return r;
            }
            if (std::size_t left = bodyLeft(); left > 0 && pending_.empty()) {
                auto r = co_await readBody(buf, left);
                co_return r;
            }
            if (pending_.empty() || needMore_) {
                std::size_t old = pending_.size();
                pending_.resize(old + readSize);
                auto n = co_await lower_->Read(asio::buffer(pending_.data() + old, readSize));
                if (!n) {
                    pending_.resize(old);
                    co_return fail(n.error());
                }
                pending_.resize(old + *n);
            }
            parse();
        }
    }

    // Takes bytes already read; returns those that pass now.
    std::string start(std::string initial) {
        pending_ = std::move(initial);
        if (!pending_.empty()) parse();
        std::string out;
        out.swap(ready_);
        return out;
    }

private:
    static constexpr std::size_t readSize = 16 * 1024;

    // Bytes of a request body of known length still to come; 0 outside one.
    std::size_t bodyLeft() const {
        if (!framing_ || !framing_->is_header_done() || framing_->chunked()) return 0;
        auto left = framing_->content_length_remaining();
        return left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, SIZE_MAX)) : 0;
    }

    // Inside a body whose length the head gave, the bytes can pass before
    // the framing sees them: they are read straight into the caller's
    // memory, in reads as large as the caller's, instead of through the
    // buffers a head needs. The framing only counts them.
    Task<Result<std::size_t>> readBody(asio::mutable_buffer buf, std::size_t left) {
        auto n = co_await lower_->Read(asio::buffer(buf.data(), std::min(buf.size(), left)));
        if (!n) co_return n;
        error_code ec;
        std::size_t used = framing_->put(asio::buffer(buf.data(), *n), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec || used != *n) {
            // Cannot happen within the announced length; if it does, only
            // what the framing took passes.
            ended_ = true;
            if (used == 0) co_return fail(ErrEOF);
            co_return used;
        }
        if (framing_->is_done()) {
            if (framing_->upgrade() || framing_->connect) passthrough_ = true;
            framing_.reset();
        }
        co_return *n;
    }

    // Moves what the parser accepted from pending_ to ready_, request by
    // request, checking each head before any of its bytes pass.
    void parse() {
        needMore_ = false;
        std::size_t at = 0;
        while (at < pending_.size() && !ended_ && !passthrough_) {
            if (!framing_) framing_ = std::make_unique<RequestFraming>();
            bool headWasDone = framing_->is_header_done();
            error_code ec;
            std::size_t used = framing_->put(asio::buffer(pending_.data() + at, pending_.size() - at), ec);
            if (ec == http::error::need_more) {
                ec = {};
                if (used == 0) {
                    needMore_ = true;
                    break;
                }
            }
            if (ec) {
                // Not HTTP the server can follow: nothing more passes.
                ended_ = true;
                break;
            }
            if (!headWasDone && framing_->is_header_done()) {
                if (framing_->hosts != 1 || !check_(framing_->host, framing_->authorization)) {
                    ended_ = true;
                    break;
                }
            }
            ready_.append(pending_, at, used);
            at += used;
            if (framing_->is_done()) {
                if (framing_->upgrade() || framing_->connect) passthrough_ = true;
                framing_.reset();
            }
        }
        pending_.erase(0, at);
    }

    RequestCheck check_;
    std::unique_ptr<RequestFraming> framing_;
    std::string pending_; // read, not yet accepted by the parser
    std::string ready_;   // accepted, not yet returned
    std::size_t readyPos_ = 0;
    bool needMore_ = false, ended_ = false, passthrough_ = false;
};

} // namespace

ConnPtr GateRequests(ConnPtr pub, std::string& initial, RequestCheck check) {
    auto g = std::make_shared<GatedConn>(std::move(pub), std::move(check));
    initial = g->start(std::move(initial));
    return g;
}

} // namespace tavro::tavrod
