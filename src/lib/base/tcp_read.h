// Reading a TCP socket without the empty recv() before every wait.
//
// Asio's reactor first tries every read at once ("speculatively") and only
// waits for readiness when that read finds nothing. It skips the attempt
// while it knows the socket to be drained, but it marks a socket drained only
// after a short write or at end of stream, never after a read. So on a
// connection that is read whenever data arrives, every wait costs one recv()
// that returns EAGAIN; for a multiplexed session, whose reader waits after
// nearly every frame, that is a third more system calls per byte.
//
// Here a read marks the socket drained when all of these hold, and only then:
//  - TCP_INQ, which every recvmsg() then carries, says nothing is left: no
//    bytes, and no FIN (it counts a queued FIN as one byte). A short read
//    alone cannot tell: the read that takes the last bytes also takes a FIN.
//  - The read ran because the reactor reported the socket ready, and that
//    report carried no error and no hang-up. A reset is not counted by
//    TCP_INQ; a reset that came before the report is in it, and one that
//    comes later is reported again, so a reset is never left unseen behind
//    a drained mark. A read's own first attempt, made when it starts, never
//    marks: the report that would show a reset may already be spent.
// Anything that arrives after a drained mark is reported by the reactor's
// edge-triggered registration, which marks the socket ready again; the next
// read waits in the reactor's queue without a recv() of its own.
//
// This needs the reactor's operation interface, which is not public; it is
// used only with the Asio version it was written and tested against, and only
// with the epoll reactor. Everywhere else reads are Asio's own.
#pragma once

#include <boost/asio.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#if BOOST_VERSION / 100 == 1081 && defined(BOOST_ASIO_HAS_EPOLL) &&                                          \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_HAS_IOCP)
#define TAVRO_DRAINING_READ 1
#else
#define TAVRO_DRAINING_READ 0
#endif

namespace tavro {

#if TAVRO_DRAINING_READ

namespace tcp_read_detail {

namespace ad = boost::asio::detail;

// Set while a read makes its first attempt inside the reactor's start_op.
inline thread_local bool starting = false;
struct Starting {
    Starting() { starting = true; }
    ~Starting() { starting = false; }
};

// The ready events the reactor stored for a descriptor: a protected member of
// the operation header, named through a derived class.
struct ReadyEvents : ad::operation {
    static unsigned of(const ad::operation& op) { return op.*(&ReadyEvents::task_result_); }
};

template <class Handler, class IoExecutor> class RecvOp : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(RecvOp);

    RecvOp(const boost::system::error_code& success, ad::socket_type s, const ad::operation* descriptor,
           boost::asio::mutable_buffer b, Handler& handler, const IoExecutor& ex)
        : reactor_op(success, &RecvOp::perform, &RecvOp::complete), socket_(s), descriptor_(descriptor),
          buf_(b), handler_(std::move(handler)), work_(handler_, ex) {}

    static status perform(reactor_op* base) {
        auto* o = static_cast<RecvOp*>(base);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        for (;;) {
            iovec iov{o->buf_.data(), o->buf_.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(o->socket_, &msg, 0);
            if (n > 0) {
                o->bytes_transferred_ = static_cast<std::size_t>(n);
                int queued = -1;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ)
                        std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
                }
                if (queued != 0 || starting) return done;
                // The events of the report this read answers; the reactor
                // keeps them in the descriptor's operation header. A later
                // report overwrites them only while another round of reads is
                // due, which undoes the mark.
                const auto events = ReadyEvents::of(*o->descriptor_);
                return events & (EPOLLERR | EPOLLHUP) ? done : done_and_exhausted;
            }
            if (n == 0) {
                o->ec_ = boost::asio::error::eof;
                o->bytes_transferred_ = 0;
                return done_and_exhausted;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
            o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
            o->bytes_transferred_ = 0;
            return done;
        }
    }

    static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<RecvOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler is moved out before the operation's memory is freed:
        // it may own that memory.
        ad::binder2<Handler, boost::system::error_code, std::size_t> call(o->handler_, o->ec_,
                                                                          o->bytes_transferred_);
        p.h = std::addressof(call.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(call, call.handler_);
        }
    }

private:
    ad::socket_type socket_;
    const ad::operation* descriptor_;
    boost::asio::mutable_buffer buf_;
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation (a read raced against a timer, for one).
class Cancel {
public:
    Cancel(ad::reactor* r, ad::reactor::per_descriptor_data* d, ad::socket_type s)
        : reactor_(r), data_(d), socket_(s) {}
    void operator()(boost::asio::cancellation_type_t type) {
        using ct = boost::asio::cancellation_type;
        if (!!(type & (ct::terminal | ct::partial | ct::total)))
            reactor_->cancel_ops_by_key(socket_, *data_, ad::reactor::read_op, this);
    }

private:
    ad::reactor* reactor_;
    ad::reactor::per_descriptor_data* data_;
    ad::socket_type socket_;
};

} // namespace tcp_read_detail

// A TCP socket whose asyncReadSome marks the socket drained when a read left
// nothing unseen (the rules at the top of this file); otherwise it is the
// plain Asio socket.
class TcpSocket : public boost::asio::ip::tcp::socket {
public:
    explicit TcpSocket(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {
        // Failing (an old kernel) leaves reads as Asio's own.
        int on = 1;
        if (is_open()) (void)::setsockopt(native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
    }

    template <class Token> auto asyncReadSome(boost::asio::mutable_buffer buf, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) { this->start(std::move(handler), b); },
            token, buf);
    }

private:
    template <class Handler> void start(Handler handler, boost::asio::mutable_buffer b) {
        namespace ad = boost::asio::detail;
        using Ex = executor_type;
        using Op = tcp_read_detail::RecvOp<Handler, Ex>;
        auto& impl = impl_.get_implementation();
        auto& reactor = boost::asio::use_service<ad::reactor>(
            boost::asio::query(impl_.get_executor(), boost::asio::execution::context));
        const bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);

        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        // The descriptor's state derives from the operation header, privately.
        auto* descriptor = (const ad::operation*)impl.reactor_data_;
        p.p = new (p.v)
            Op(boost::system::error_code(), impl.socket_, descriptor, b, handler, impl_.get_executor());
        if (slot.is_connected()) {
            p.p->cancellation_key_ =
                &slot.template emplace<tcp_read_detail::Cancel>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        // As Asio does: an empty read completes at once; otherwise the socket
        // is put in non-blocking mode for the reactor's attempts.
        if (b.size() > 0 &&
            ((impl.state_ & ad::socket_ops::non_blocking) ||
             ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_))) {
            tcp_read_detail::Starting first;
            reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, cont, true);
        } else {
            reactor.post_immediate_completion(p.p, cont);
        }
        p.v = p.p = nullptr;
    }
};

#else

class TcpSocket : public boost::asio::ip::tcp::socket {
public:
    explicit TcpSocket(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {}

    template <class Token> auto asyncReadSome(boost::asio::mutable_buffer buf, Token&& token) {
        return async_read_some(buf, std::forward<Token>(token));
    }
};

#endif

} // namespace tavro
