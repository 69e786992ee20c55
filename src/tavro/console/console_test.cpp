/*
 * Runs the display against a terminal that records frames and a real in-memory store, and checks
 * what reaches the screen and how a run ends. The fixture builds session, store, updater and
 * terminal on one io_context, and nothing moves unless a test runs that loop. A typical test
 * spawns Run() through runInto, steps the loop with runUntil until a frame was drawn, then emits
 * events, stops the display or puts entries. It then waits for the shared result to be filled.
 * Keeping the loop on the test's own thread lets the counters and the last frame be read without
 * locks.
 */
#include "lib/base/testing.h"
#include "tavro/console/console.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/storage/memory.h"

#include <gtest/gtest.h>

namespace tavro::console {
namespace {

using namespace std::chrono_literals;

// A terminal that records what the display does with it; events are handed
// to the display through the loop, as the real adaptor does.
class fakeTerminal final : public Terminal {
public:
    explicit fakeTerminal(const Executor& ex) : ex_(ex) {}

    // With openError set, the callback is not stored and opened stays false, so a test must set
    // the error before Run() starts.
    Task<Result<void>> Open(EventFn onEvent) override {
        if (openError) co_return fail(*openError);
        onEvent_ = std::move(onEvent);
        opened = true;
        co_return Result<void>{};
    }
    TermSize Size() const override { return size; }
    void Draw(Grid frame) override {
        draws++;
        last = std::move(frame);
    }
    Task<void> Close() override {
        closes++;
        co_return;
    }
    // Must not run before Open has stored the callback, which is why tests wait for a first draw.
    // Posted events run in the order they were emitted.
    void emit(TermEvent ev) {
        asio::post(ex_, [this, ev] { onEvent_(ev); });
    }

    std::optional<std::string> openError;
    // What Size() reports. Changing it tells the display nothing by itself; a test must also emit
    // a resize event.
    TermSize size{80, 24};
    bool opened = false;
    int draws = 0;
    int closes = 0;
    Grid last;

private:
    Executor ex_;
    EventFn onEvent_;
};

// Reads one row back as text without its trailing blanks. Characters outside ASCII become '?'. For
// an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is empty.
std::string rowText(const Grid& g, int r) {
    std::string s;
    for (int c = 0; c < g.width(); c++)
        s += g.at(c, r).ch < 0x80 ? static_cast<char>(g.at(c, r).ch) : '?';
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

bool screenHas(const Grid& g, std::string_view text) {
    for (int r = 0; r < g.height(); r++)
        if (rowText(g, r).find(text) != std::string::npos) return true;
    return false;
}

// Builds a finished GET exchange answered with 404. One builder makes both heads, so the request
// must be finished before the response is started; 11 is Beast's number for HTTP/1.1.
storage::EntryPtr entry(std::string id, std::string path) {
    inspect::HeadBuilder b;
    b.startRequest(boost::beast::http::verb::get, "GET", path, 11);
    auto rq = std::make_shared<inspect::Request>();
    rq->Request = b.finish<true>();
    rq->Captured = "GET " + path + " HTTP/1.1\r\n\r\n";
    b.startResponse(404, "Not Found", 11);
    auto rs = std::make_shared<inspect::Response>();
    rs->Response = b.finish<false>();
    auto e = std::make_shared<storage::InspectEntry>();
    e->ID = std::move(id);
    e->Request = rq;
    e->Response = rs;
    return e;
}

struct ConsoleTest : ::testing::Test {
    asio::io_context io;
    Executor ex = io.get_executor();
    std::shared_ptr<Config> cfg = [] {
        auto c = std::make_shared<Config>();
        c->ServerAddr = "127.0.0.1:9";
        c->WebAddr = "false";
        c->ConsoleUIColor = "black";
        return c;
    }();
    std::shared_ptr<storage::memory> store = *storage::NewMemory(ex, 50 << 20);
    TunnelSessionPtr session = newTunnelSession(ex, cfg, store, tunnelSessionOptions{});
    std::shared_ptr<update::defaultUpdater> updater = update::newUpdater(ex, false, update::UpdaterOptions{});
    std::shared_ptr<fakeTerminal> term = std::make_shared<fakeTerminal>(ex);

    std::shared_ptr<consoleUI> make(std::string webAddr = "false") {
        consoleOptions opts;
        // The factory hands out the fixture's terminal each time, so draws and closes add up over
        // all displays a test makes.
        opts.terminal = [t = term](const Executor&) { return t; };
        return newConsoleUI(
            ex, cfg, session, store, updater, [webAddr] { return webAddr; }, opts);
    }

    // Runs the loop until pred holds (or a generous deadline passes).
    bool runUntil(const std::function<bool()>& pred) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // An io_context that ran out of work stays stopped, and later runs would return at once;
        // restart() makes it usable again here and after each slice. The condition is checked
        // between slices of up to 10 ms, so more may have happened than it asked for.
        io.restart();
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_for(10ms);
            io.restart();
        }
        return true;
    }
};

// Keeps the outcome where the test can poll it: an empty optional means Run() has not returned
// yet. The arguments are taken by value so that the coroutine holds the display and the result
// while it is suspended.
Task<void> runInto(std::shared_ptr<consoleUI> ui, std::shared_ptr<std::optional<Result<void>>> out) {
    auto r = co_await ui->Run();
    out->emplace(std::move(r));
}

// Stores n entries one after another, each put awaited before the next. For i = 999 the id is
// 00000999 and the path /999, which the display shows as "GET /999". The counter goes up whatever
// the put returned.
Task<void> putAll(std::shared_ptr<storage::memory> store, int n, std::shared_ptr<int> done) {
    for (int i = 0; i < n; i++) {
        auto r = co_await store->Put(fmt::format("{:08d}", i),
                                     entry(fmt::format("{:08d}", i), fmt::format("/{}", i)));
        (void)r;
        ++*done;
    }
}

TEST_F(ConsoleTest, TerminalThatCannotStart) {
    term->openError = "open /dev/tty: No such device or address";
    auto r = runAwait(io, make()->Run());
    ASSERT_FALSE(r);
    // A failure to start carries a prefix before the terminal's own message.
    EXPECT_EQ(r.error().message(), "Failed to initialize terminal: open /dev/tty: No such device or address");
}

TEST_F(ConsoleTest, CtrlCQuitsCleanlyAndOtherKeysAreIgnored) {
    auto ui = make("127.0.0.1:4041");
    auto out = std::make_shared<std::optional<Result<void>>>();
    spawn(ex, runInto(ui, out));
    ASSERT_TRUE(runUntil([&] { return term->draws >= 1; }));
    EXPECT_TRUE(screenHas(term->last, "Web Interface                 http://127.0.0.1:4041"));
    EXPECT_TRUE(screenHas(term->last, "connecting"));

    // Escape, '[' and 'A' are the bytes an up-arrow key sends, arriving as three separate keys.
    // None of these may end the run, Ctrl+U included.
    for (int k : {int('q'), 0x1b, int('['), int('A'), keyCtrlU, 0x04})
        term->emit({TermEvent::Kind::key, k, {}});
    // poll() runs whatever is ready and returns 0 once nothing is left, so by then every emitted
    // key has been handled and an empty result means the run goes on.
    ASSERT_TRUE(runUntil([&] { return io.poll() == 0; }));
    EXPECT_FALSE(*out);

    term->emit({TermEvent::Kind::key, keyCtrlC, {}});
    ASSERT_TRUE(runUntil([&] { return out->has_value(); }));
    // The first star reaches the optional, the second the Result inside it, which must hold
    // success.
    EXPECT_TRUE(**out);
    EXPECT_EQ(term->closes, 1);
}

TEST_F(ConsoleTest, TerminalErrorEndsTheRunWithIt) {
    auto ui = make();
    auto out = std::make_shared<std::optional<Result<void>>>();
    spawn(ex, runInto(ui, out));
    ASSERT_TRUE(runUntil([&] { return term->draws >= 1; }));
    term->emit({TermEvent::Kind::error, 0, "read /dev/tty: Input/output error"});
    // A quit after the error changes nothing: the first reason stands.
    term->emit({TermEvent::Kind::key, keyCtrlC, {}});
    ASSERT_TRUE(runUntil([&] { return out->has_value(); }));
    ASSERT_FALSE(**out);
    // An error during the run comes back word for word, without the prefix that a failed start
    // gets.
    EXPECT_EQ((*out)->error().message(), "read /dev/tty: Input/output error");
    EXPECT_EQ(term->closes, 1);
}

TEST_F(ConsoleTest, StopBeforeAndDuringRun) {
    // A stop that comes before Run() must not be lost: the run ends by itself with success, and
    // the terminal is still closed once.
    auto early = make();
    early->Stop();
    EXPECT_TRUE(runAwait(io, early->Run()));
    EXPECT_EQ(term->closes, 1);

    auto ui = make();
    auto out = std::make_shared<std::optional<Result<void>>>();
    spawn(ex, runInto(ui, out));
    ASSERT_TRUE(runUntil([&] { return term->draws >= 2; }));
    ui->Stop();
    ui->Stop();
    ASSERT_TRUE(runUntil([&] { return out->has_value(); }));
    EXPECT_TRUE(**out);
    // One close from the early display and one from this one; the second Stop() adds none.
    EXPECT_EQ(term->closes, 2);
}

TEST_F(ConsoleTest, ResizeRedrawsAtTheNewSize) {
    auto ui = make();
    auto out = std::make_shared<std::optional<Result<void>>>();
    spawn(ex, runInto(ui, out));
    ASSERT_TRUE(runUntil([&] { return term->draws >= 1; }));
    term->size = {40, 10};
    for (int i = 0; i < 50; i++)
        term->emit({TermEvent::Kind::resize, 0, {}});
    ASSERT_TRUE(runUntil([&] { return term->last.width() == 40 && term->last.height() == 10; }));
    // At 40 columns the 16 characters of the hint start in column 24, so 19 blanks follow the 5
    // letters of the title.
    EXPECT_EQ(rowText(term->last, 0), "tavro                   (Ctrl+C to quit)");
    // Fifty resizes in one burst are far fewer frames.
    EXPECT_LT(term->draws, 10);
    ui->Stop();
    ASSERT_TRUE(runUntil([&] { return out->has_value(); }));
}

TEST_F(ConsoleTest, ABurstOfRequestsNeitherWaitsOnTheDisplayNorQueuesAFramePerRequest) {
    auto ui = make();
    auto out = std::make_shared<std::optional<Result<void>>>();
    spawn(ex, runInto(ui, out));
    ASSERT_TRUE(runUntil([&] { return term->draws >= 1; }));
    int before = term->draws;

    auto done = std::make_shared<int>(0);
    auto start = std::chrono::steady_clock::now();
    spawn(ex, putAll(store, 1000, done));
    // The count reaches 1000 only when each put has completed, so a put held up by the display
    // would run into the deadline here.
    ASSERT_TRUE(runUntil([&] { return *done == 1000; }));
    // The newest request reaches the screen once the burst is over.
    ASSERT_TRUE(runUntil([&] { return screenHas(term->last, "GET /999"); }));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(screenHas(term->last, "404 Not Found"));
    // At most one frame per interval however fast the requests come, and
    // however slowly this machine runs them.
    int frames = term->draws - before;
    // Dividing durations drops the remainder: 420 ms over 50 ms gives 8, which allows 10 frames.
    // The bound grows with the measured time, so a slow machine does not fail the test.
    EXPECT_LE(frames, took / consoleOptions{}.minFrameInterval + 2);
    EXPECT_LT(frames, 1000);
    // Holds because this test has a single display drawing on the terminal.
    EXPECT_EQ(ui->renders(), static_cast<std::size_t>(term->draws));

    ui->Stop();
    ASSERT_TRUE(runUntil([&] { return out->has_value(); }));
    // The display no longer watches: puts go on without a reader.
    *done = 0;
    spawn(ex, putAll(store, 100, done));
    ASSERT_TRUE(runUntil([&] { return *done == 100; }));
}

} // namespace
} // namespace tavro::console
