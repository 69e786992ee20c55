// The small command-line layer of our programs: typed flags read from one- or
// two-dash arguments with values after "=" or in the next argument; for the
// agent also commands, the help layout, positional arguments before the
// flags moved behind them, and everything printed on standard output.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cli {

enum class FlagKind {
    String,      // text, default per flag
    Bool,        // false unless given
    BoolTrue,    // true unless given as =false
    StringSlice, // every occurrence appends one value
};

struct Flag {
    std::string name;
    FlagKind kind = FlagKind::String;
    std::string usage;
    std::string defaultValue; // String only

    // The flag's line in the command help, before column alignment.
    std::string helpLine() const;
};

// How a command line failed to read, for the program to word.
struct FlagError {
    enum class Kind {
        Syntax,        // "---x", "-=x"
        Undefined,     // no flag of that name
        NeedsArgument, // a text flag last, without its value
        BadBool,       // a boolean flag with "=" and a value that is not one
    };
    Kind kind;
    std::string arg;   // the argument as given
    std::string name;  // the flag's name, without dashes
    std::string value; // for BadBool
};

// The flags given, by name: booleans as "true" or "false", every value of a
// flag given more than once in order. args holds what follows the flags.
struct FlagValues {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::vector<std::string> args;
    bool help = false; // -h, -help, --h or --help came

    // The last value given, or null.
    const std::string* last(std::string_view name) const;
};

struct FlagSyntax {
    // "-name" is a flag as well as "--name"; without it, an argument with one
    // dash ends the flags like any other argument (help flags still count).
    bool singleDash = true;
    // A help flag ends the reading at once; without it, it is noted and the
    // rest is still read, so that a bad flag after it is still an error.
    bool helpEnds = true;
};

// Reads flags up to the first argument that is not one, or up to "--".
std::expected<FlagValues, FlagError> parseFlags(const std::vector<Flag>& flags,
                                                const std::vector<std::string>& args, FlagSyntax syntax = {});

class App;
struct Command;

// The values of one command run.
class Context {
public:
    Context(App& app, const Command& cmd) : app_(app), cmd_(cmd) {}

    std::string String(std::string_view name) const;
    bool Bool(std::string_view name) const;
    std::vector<std::string> StringSlice(std::string_view name) const;
    // True when the flag was given on the command line (not its default).
    bool IsSet(std::string_view name) const;
    const std::vector<std::string>& Args() const { return flags_.args; }

    const Command& command() const { return cmd_; }
    App& app() const { return app_; }

private:
    friend class App;
    App& app_;
    const Command& cmd_;
    FlagValues flags_;
};

// An action returns the program's exit status.
using Action = std::function<int(Context&)>;

struct Command {
    std::string name;
    std::string usage;
    std::string description;
    std::vector<Flag> flags;
    Action action;
};

class App {
public:
    std::string name;
    std::string usage;
    std::string version;
    std::vector<Command> commands;
    // Where everything is printed; standard output, flushed, by default.
    std::function<void(std::string_view)> out;

    App();

    // Runs the program on its arguments (without the program name) and
    // returns the exit status.
    int Run(const std::vector<std::string>& args);

    std::string programHelp() const;
    std::string commandHelp(const Command& cmd) const;
    const Command* find(std::string_view name) const;

    void print(std::string_view s) const { out(s); }
    // An empty line, then "ERROR:  " before each line of msg; status 1.
    int abortNoHelp(std::string_view msg) const;
    // The command's help first, then as abortNoHelp.
    int abortHelp(const Command& cmd, std::string_view msg) const;

private:
    int runCommand(const Command& cmd, std::vector<std::string> args);
};

// The boolean texts a flag accepts: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);

// Sorts the command's flags by their help line, byte-wise.
void SortFlags(Command& cmd);
// Sorts commands by name, byte-wise.
void SortCommands(std::vector<Command>& cmds);

} // namespace tavro::cli
