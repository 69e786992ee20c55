/*
 * Checks the column aligner directly and the command layer through App::Run, comparing printed
 * text byte for byte. The command tests share a fixture whose App prints into a string and whose
 * one command records what its Context reports. A run can thus be judged by its status, its output
 * and the recorded values. Flag errors and help are recognized by the action not having run or by
 * the exact help text.
 */
#include "lib/cli/cli.h"
#include "lib/cli/tabwriter.h"

#include <gtest/gtest.h>

using namespace tavro::cli;

// Widths follow the default options, tab stops every 8 columns and a padding of 1, so changing
// those defaults changes the expected texts.
TEST(AlignColumns, PadsWithTabsToTheNextStopPerBlock) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // Cell width 5 + padding 1 -> one stop (8).
        {"   ab\tx\n   abcdefgh\ty\n", "   ab\t\tx\n   abcdefgh\ty\n"},
        // 12 + 1 rounds up to 16: the short cell needs two tabs.
        {"a\tb\nabcdefghijkl\tc\n", "a\t\tb\nabcdefghijkl\tc\n"},
        // A line without a tab ends the block; the next block is laid out anew.
        {"abcdefghijkl\tb\nplain\nx\ty\n", "abcdefghijkl\tb\nplain\nx\ty\n"},
        // Exactly 7 characters + padding 1 fits one stop; 8 needs two.
        {"1234567\ta\n12345678\tb\n", "1234567\t\ta\n12345678\tb\n"},
        {"no tabs at all", "no tabs at all"},
        {"\xc3\xa9t\xc3\xa9\tx\nabcdefg\ty\n", "\xc3\xa9t\xc3\xa9\tx\nabcdefg\ty\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alignColumns(c.in), c.out) << c.in;
}

namespace {

// The two lambdas capture this, and the App keeps them, so a Fixture must stay where it was built:
// a copy would still write into the first one.
struct Fixture {
    App app;
    std::string printed;
    std::map<std::string, std::string> seen;
    std::vector<std::string> args;

    Fixture() {
        app.name = "prog";
        app.usage = "does things";
        app.version = "1.0";
        app.out = [this](std::string_view s) { printed += s; };
        Command c{"run", "run it", "", {}, {}};
        c.flags = {{"name", FlagKind::String, "a name", "dflt"},
                   {"on", FlagKind::Bool, "switch on"},
                   {"inspect", FlagKind::BoolTrue, "inspect"},
                   {"config", FlagKind::StringSlice, "config files"}};
        // Sorted before the command is copied into app.commands, because the help test expects the
        // options in this order.
        SortFlags(c);
        c.action = [this](Context& ctx) {
            seen["name"] = ctx.String("name");
            seen["on"] = ctx.Bool("on") ? "true" : "false";
            seen["inspect"] = ctx.Bool("inspect") ? "true" : "false";
            std::string cfg;
            for (auto& v : ctx.StringSlice("config"))
                cfg += v + ";";
            seen["config"] = cfg;
            seen["name set"] = ctx.IsSet("name") ? "yes" : "no";
            args = ctx.Args();
            // Differs from the 0 and 1 that App returns by itself, so a 7 from Run proves that the
            // action ran and its status was passed on.
            return 7;
        };
        app.commands.push_back(c);
    }
};

} // namespace

// Each row gives the arguments and what the action must see, with defaults where a flag is absent:
// inspect is true unless switched off, and config joins its values, each followed by a semicolon.
TEST(App, ParsesFlagsInEveryAcceptedForm) {
    struct Case {
        std::vector<std::string> argv;
        std::string name, on, inspect, config;
        std::vector<std::string> args;
    } cases[] = {
        {{"run"}, "dflt", "false", "true", "", {}},
        {{"run", "-name=x", "80"}, "x", "false", "true", "", {"80"}},
        {{"run", "--name", "x", "80"}, "x", "false", "true", "", {"80"}},
        {{"run", "80", "-name=x"}, "x", "false", "true", "", {"80"}},
        {{"run", "80", "--on", "-inspect=false"}, "dflt", "true", "false", "", {"80"}},
        {{"run", "--config", "a", "-config=b", "x", "y"}, "dflt", "false", "true", "a;b;", {"x", "y"}},
        {{"run", "-on", "--", "-name"}, "dflt", "true", "true", "", {"-name"}},
        // A boolean flag takes no value from the next argument.
        {{"run", "-on", "false"}, "dflt", "true", "true", "", {"false"}},
    };
    for (const auto& c : cases) {
        // A new fixture per row, since printed text and recorded values would otherwise carry
        // over.
        Fixture f;
        EXPECT_EQ(f.app.Run(c.argv), 7);
        EXPECT_EQ(f.seen["name"], c.name);
        EXPECT_EQ(f.seen["on"], c.on);
        EXPECT_EQ(f.seen["inspect"], c.inspect);
        EXPECT_EQ(f.seen["config"], c.config);
        EXPECT_EQ(f.args, c.args);
        EXPECT_EQ(f.printed, "");
    }
}

TEST(App, FlagErrorsPrintHelpAndIncorrectUsageWithStatusZero) {
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"run", "-nope"}, "flag provided but not defined: -nope"},
        {{"run", "-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
        {{"run", "-name"}, "flag needs an argument: -name"},
        {{"run", "---name"}, "bad flag syntax: ---name"},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.app.Run(c.argv), 0);
        // The action fills seen on every run, so an empty map shows that it was not called.
        EXPECT_TRUE(f.seen.empty());
        EXPECT_EQ(f.printed, f.app.commandHelp(f.app.commands[0]) + "\nIncorrect Usage: " + c.err + "\n\n");
    }
}

TEST(App, HelpLayoutAndAborts) {
    Fixture f;
    // The widest first cell, --name with its default, takes 3 + 13 = 16 columns; with padding 17,
    // rounded up to 24. So --on, 7 wide, needs three tabs, --config (11) and --inspect (12) two,
    // and --name one.
    EXPECT_EQ(f.app.commandHelp(f.app.commands[0]),
              "NAME:\n   run - run it\n\nUSAGE:\n   prog run [command options] [arguments...]\n\nOPTIONS:\n"
              "   --config\t\tconfig files\n   --inspect\t\tinspect\n   --name \"dflt\"\ta name\n"
              "   --on\t\t\tswitch on\n");
    EXPECT_EQ(f.app.programHelp(),
              "NAME:\n   prog - does things\n\nVERSION:\n   1.0\n\nCOMMANDS:\n   run\trun it\n"
              "   help\tShows a list of commands or help for one command\n");

    EXPECT_EQ(f.app.Run({"nope"}), 1);
    EXPECT_EQ(f.printed, f.app.programHelp() + "\nERROR:  Unrecognized command: nope\n");

    // Output accumulates over runs, so it is cleared before each further check.
    f.printed.clear();
    EXPECT_EQ(f.app.abortHelp(f.app.commands[0], "one\ntwo\n"), 1);
    EXPECT_EQ(f.printed, f.app.commandHelp(f.app.commands[0]) + "\nERROR:  one\nERROR:  two\nERROR:  \n");

    // Three ways to the same help text. In the last, --help is moved ahead of 80 before the flags
    // are read.
    for (auto argv : {std::vector<std::string>{"help", "run"}, {"run", "-h"}, {"run", "80", "--help"}}) {
        f.printed.clear();
        EXPECT_EQ(f.app.Run(argv), 0);
        EXPECT_EQ(f.printed, f.app.commandHelp(f.app.commands[0]));
    }
    f.printed.clear();
    EXPECT_EQ(f.app.Run({"-v"}), 0);
    EXPECT_EQ(f.printed, "prog version 1.0\n");
}
