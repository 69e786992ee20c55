// The small command-line layer of the agent: commands with typed flags, the
// help layout, one- or two-dash flags with values after "=" or in the next
// argument, positional arguments before the flags moved behind them, and
// everything printed on standard output.
#pragma once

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
    const std::vector<std::string>& Args() const { return args_; }

    const Command& command() const { return cmd_; }
    App& app() const { return app_; }

private:
    friend class App;
    App& app_;
    const Command& cmd_;
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
    std::vector<std::string> args_;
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
