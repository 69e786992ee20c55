/*
 * Runs loggers against capturing handlers and compares the logfmt lines that come out, covering
 * context order, filtering, handler replacement, value lifetime and concurrent use. Most tests
 * install a Capture on the process-wide root, log through it or its children, and cut each line
 * down to its context. Because the tests share that root, the fixture saves its handler first and
 * puts it back afterwards.
 */
#include "log/log.h"
#include "log/log_testing.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tavro::log {
namespace {

using testing::Capture;

// Counts how often its text is produced.
struct Counted {
    // Shared by all copies, so the test's own object also counts texts produced from the copy a
    // logger keeps.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::string String() const {
        ++*calls;
        return "counted";
    }
};

// A value that can only be moved: kept in a logger's context as its text.
struct MoveOnly {
    std::unique_ptr<int> v = std::make_unique<int>(7);
    MoveOnly() = default;
    MoveOnly(MoveOnly&&) = default;
    std::string String() const { return "move-only " + std::to_string(*v); }
};

struct Throws {
    std::string String() const { throw std::runtime_error("no text"); }
};

// Every test gets the root handler back as it was.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::setZone("CET-1");
        // For the root this is the installed handler itself, not the slot around it, so handing it
        // back later cannot make the slot forward to itself.
        saved_ = Root().GetHandler();
    }
    // Has to happen before the next test logs: a Capture's handler points at a local of the
    // finished test body.
    void TearDown() override { Root().SetHandler(saved_); }

    // The context part of the logfmt line (after "msg=...").
    static std::string ctxOf(const std::string& line) {
        // The first space after "msg=" ends the message only if the message has no spaces itself.
        // The count below also leaves out the line's last character, its terminator.
        auto p = line.find(" ", line.find("msg="));
        return p == std::string::npos ? "" : line.substr(p + 1, line.size() - p - 2);
    }

    HandlerPtr saved_;
};

TEST_F(LoggerTest, OddArgumentsAreCompleted) {
    Capture cap;
    Root().SetHandler(cap.handler());
    Info("msg", "a");
    // Three items grow to six values (nil and the error pair are added), so the call's k=1 still
    // starts on a key.
    auto child = New("obj", "ctl", "dangling");
    child.Warn("w", "k", 1);
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(ctxOf(cap.lines[0]),
              R"(a=nil JOTTER_ERROR="Normalized odd number of arguments by adding nil")");
    EXPECT_EQ(ctxOf(cap.lines[1]),
              R"(obj=ctl dangling=nil JOTTER_ERROR="Normalized odd number of arguments by adding nil" k=1)");
}

TEST_F(LoggerTest, LevelsAndContextOrder) {
    Capture cap;
    Root().SetHandler(cap.handler());
    auto a = New("obj", "a");
    auto b = a.New("id", 1);
    b.Crit("c");
    b.Error("e", "x", true);
    b.Warn("w");
    b.Info("i");
    b.Debug("d");
    ASSERT_EQ(cap.lines.size(), 5u);
    const char* lvls[] = {"crit", "eror", "warn", "info", "dbug"};
    for (int i = 0; i < 5; i++)
        EXPECT_NE(cap.lines[i].find(std::string("lvl=") + lvls[i]), std::string::npos);
    EXPECT_EQ(ctxOf(cap.lines[1]), "obj=a id=1 x=true");
    EXPECT_EQ(a.OwnContext().size(), 2u);
}

TEST_F(LoggerTest, ChildrenFollowReplacementOfTheRootHandler) {
    Capture first, second, own;
    Root().SetHandler(first.handler());
    auto child = New("obj", "c");
    auto grandchild = child.New("id", "g");
    Logger plain; // default: a child of the root
    child.Info("one");
    Root().SetHandler(second.handler());
    // Goes through three slots, its own, the child's and the root's; the last one already holds
    // the second handler.
    grandchild.Info("two");
    plain.Info("three");
    EXPECT_EQ(first.lines.size(), 1u);
    ASSERT_EQ(second.lines.size(), 2u);
    EXPECT_EQ(ctxOf(second.lines[0]), "obj=c id=g");

    // A child given its own handler keeps it; its parent is unaffected, and
    // the child's children now follow the child.
    child.SetHandler(own.handler());
    grandchild.Info("four");
    Info("five");
    EXPECT_EQ(own.lines.size(), 1u);
    EXPECT_EQ(second.lines.size(), 3u);

    // A null handler discards.
    child.SetHandler(nullptr);
    grandchild.Info("six");
    EXPECT_EQ(own.lines.size(), 1u);
}

TEST_F(LoggerTest, ContextOutlivesTheArgumentsItWasMadeFrom) {
    Capture cap;
    Root().SetHandler(cap.handler());
    Logger child;
    {
        std::string name = "a long component name that is not a short string";
        tavro::Error err("dial failed");
        std::optional<Counted> counted{Counted{}};
        child = New("name", name, "err", err, "c", counted, "m", MoveOnly{});
        // Overwrites the characters in place, so a context that merely pointed at them would show
        // x's.
        name.assign(name.size(), 'x');
    }
    child.Info("m");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(
        ctxOf(cap.lines[0]),
        R"(name="a long component name that is not a short string" err="dial failed" c=counted m="move-only 7")");
}

TEST_F(LoggerTest, CtxMapIsExpanded) {
    Capture cap;
    Root().SetHandler(cap.handler());
    Ctx ctx{{"a", 1}, {"b", std::string("two")}};
    ctx.Set("a", 3);
    Info("m", ctx);
    New(Ctx{{"obj", "x"}}).Info("n", "k", "v");
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(ctxOf(cap.lines[0]), "a=3 b=two");
    EXPECT_EQ(ctxOf(cap.lines[1]), "obj=x k=v");
}

TEST_F(LoggerTest, FilteredRecordIsNotFormatted) {
    Capture cap;
    Root().SetHandler(LvlFilterHandler(Lvl::Warn, cap.handler()));
    Counted counted;
    auto child = New("ctx", counted);
    child.Info("dropped", "v", counted);
    child.Debug("dropped", "v", counted);
    // Still zero after New as well: the context keeps the value, and its text is made only when a
    // record is formatted.
    EXPECT_EQ(*counted.calls, 0);
    child.Warn("kept", "v", counted);
    EXPECT_EQ(*counted.calls, 2); // once in the logger's context, once in the call
    EXPECT_EQ(cap.lines.size(), 1u);
}

TEST_F(LoggerTest, LevelFilterPassesTheMoreSevere) {
    struct LvlCase {
        Lvl filter;
        std::string want;
    };
    std::vector<LvlCase> cases = {
        {Lvl::Crit, "crit"},
        {Lvl::Warn, "crit eror warn"},
        {Lvl::Info, "crit eror warn info"},
        {Lvl::Debug, "crit eror warn info dbug"},
    };
    for (const auto& c : cases) {
        std::string got;
        auto h = LvlFilterHandler(c.filter, FuncHandler([&](const Record& r) -> Result<void> {
                                      if (!got.empty()) got += ' ';
                                      got += LvlName(r.lvl);
                                      return {};
                                  }));
        // The handler writes to this iteration's string, so the next iteration or TearDown must
        // replace it before anything else logs.
        Root().SetHandler(h);
        for (Lvl l : {Lvl::Crit, Lvl::Error, Lvl::Warn, Lvl::Info, Lvl::Debug})
            Root().Log(l, "m");
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(LoggerTest, ValueWhoseTextThrowsLosesOnlyItsRecord) {
    Capture cap;
    Root().SetHandler(cap.handler());
    // Formatting throws before push_back runs, and the lock guard frees the Capture's mutex on the
    // way out, so the next record can be written.
    Info("bad", "v", Throws{});
    Info("good");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("msg=good"), std::string::npos);
}

// Loggers used from several threads while the root handler is replaced:
// every record reaches exactly one of the handlers, whole.
TEST_F(LoggerTest, ConcurrentLoggingAndReplacement) {
    Capture a, b;
    HandlerPtr ha = a.handler(), hb = b.handler();
    Root().SetHandler(ha);
    auto child = New("obj", "worker");
    constexpr int threads = 4, perThread = 2000;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Starts with hb because ha is already installed. Alternating the same two keeps the
        // slot's retired list short, as Swap adds a handler there only once.
        for (int i = 0; i < 5000 && !stop; i++)
            Root().SetHandler(i % 2 ? ha : hb);
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++)
                child.Info("tick", "t", t, "i", i);
        });
    }
    for (auto& t : ts)
        t.join();
    // Below, the lines are read without the mutex, so the swapper too must be joined first; the
    // flag cuts its remaining swaps short.
    stop = true;
    swapper.join();
    EXPECT_EQ(a.lines.size() + b.lines.size(), static_cast<std::size_t>(threads * perThread));
    // "msg=tick" is 8 characters plus a space, hence 9. A line with neither text fails too, since
    // npos + 9 wraps to 8.
    for (const auto* lines : {&a.lines, &b.lines}) {
        for (const auto& l : *lines)
            ASSERT_EQ(l.find("obj=worker t="), l.find("msg=tick") + 9) << l;
    }
}

} // namespace
} // namespace tavro::log
