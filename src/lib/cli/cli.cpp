/*
 * Turns an argument list into printed help, a printed error or the run of one command's action.
 * App::Run settles the program-wide forms first and hands the rest to runCommand, which reorders
 * the arguments, reads them with parseFlags and gives the action a Context. The Context stores
 * just the flags really given and falls back to the command's declarations for others. Help texts
 * are built with raw tabs and go through alignColumns before printing.
 */
#include "lib/cli/cli.h"

#include "lib/cli/tabwriter.h"

#include <algorithm>
#include <cstdio>

namespace tavro::cli {

// The tab parts the flag from its usage for alignColumns to widen. A text flag keeps the space
// after its name even without a default, and that space counts in the column width.
std::string Flag::helpLine() const {
    std::string line = "--" + name;
    if (kind == FlagKind::String) {
        line += " ";
        if (!defaultValue.empty()) line += "\"" + defaultValue + "\"";
    }
    return line + "\t" + usage;
}

std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

// The tab or space after the name sorts below letters, digits and dashes, so a flag precedes
// longer names it begins: on before one.
void SortFlags(Command& cmd) {
    std::stable_sort(cmd.flags.begin(), cmd.flags.end(),
                     [](const Flag& a, const Flag& b) { return a.helpLine() < b.helpLine(); });
}

void SortCommands(std::vector<Command>& cmds) {
    std::stable_sort(cmds.begin(), cmds.end(),
                     [](const Command& a, const Command& b) { return a.name < b.name; });
}

const std::string* FlagValues::last(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
}

std::expected<FlagValues, FlagError> parseFlags(const std::vector<Flag>& flags,
                                                const std::vector<std::string>& args, FlagSyntax syntax) {
    using Kind = FlagError::Kind;
    auto failed = [](Kind k, const std::string& arg, std::string name = "", std::string value = "") {
        return std::unexpected(FlagError{k, arg, std::move(name), std::move(value)});
    };
    FlagValues out;
    std::size_t i = 0;
    for (; i < args.size(); i++) {
        const std::string& a = args[i];
        // An empty text, a lone dash or a word without a dash is the first positional argument; i
        // stays on it so that it lands in out.args.
        if (a.size() < 2 || a[0] != '-') break;
        std::size_t dashes = (a[1] == '-') ? 2 : 1;
        if (dashes == 2 && a.size() == 2) { // "--" ends the flags
            i++;
            break;
        }
        if (dashes == 1 && !syntax.singleDash && a != "-h" && a != "-help") break;
        std::string body = a.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') return failed(Kind::Syntax, a);
        std::string fname = body;
        std::optional<std::string> value;
        // Only the first "=" splits: -name=a=b gives the value a=b, and -name= gives an empty
        // value, which is not the same as none.
        if (auto eq = body.find('='); eq != std::string::npos) {
            fname = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        // Checked before the declared flags, so a flag declared as h or help is not looked up.
        // With helpEnds the return leaves out.args empty.
        if (fname == "help" || fname == "h") {
            out.help = true;
            if (syntax.helpEnds) return out;
            continue;
        }
        auto f = std::find_if(flags.begin(), flags.end(), [&](const Flag& fl) { return fl.name == fname; });
        if (f == flags.end()) return failed(Kind::Undefined, a, fname);
        if (f->kind == FlagKind::Bool || f->kind == FlagKind::BoolTrue) {
            bool v = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) return failed(Kind::BadBool, a, fname, *value);
                v = *b;
            }
            // Whatever spelling was given, one of two fixed words is stored, so -on=T becomes true
            // and Context::Bool can compare with a single word. An earlier value is replaced.
            out.values[fname] = {v ? "true" : "false"};
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return failed(Kind::NeedsArgument, a, fname);
            // The next argument is taken even if it starts with a dash, and ++i keeps the loop
            // from reading it again as a flag.
            value = args[++i];
        }
        if (f->kind == FlagKind::StringSlice)
            out.values[fname].push_back(*value);
        else
            out.values[fname] = {*value};
    }
    out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

// A given value wins even when empty; then comes the declared default, then an empty text for an
// undeclared name.
std::string Context::String(std::string_view name) const {
    if (const std::string* v = flags_.last(name)) return *v;
    for (const auto& f : cmd_.flags)
        if (f.name == name) return f.defaultValue;
    return "";
}

// Without a given value the kind decides: BoolTrue gives true, other kinds and undeclared names
// give false.
bool Context::Bool(std::string_view name) const {
    if (const std::string* v = flags_.last(name)) return *v == "true";
    for (const auto& f : cmd_.flags)
        if (f.name == name) return f.kind == FlagKind::BoolTrue;
    return false;
}

std::vector<std::string> Context::StringSlice(std::string_view name) const {
    auto it = flags_.values.find(name);
    if (it == flags_.values.end()) return {};
    return it->second;
}

// Presence counts, not the value, so -on=false is set too.
bool Context::IsSet(std::string_view name) const {
    return flags_.values.contains(name);
}

App::App() {
    out = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
}

const Command* App::find(std::string_view n) const {
    for (const auto& c : commands)
        if (c.name == n) return &c;
    return nullptr;
}

std::string App::programHelp() const {
    std::string s = "NAME:\n   " + name + " - " + usage + "\n\nVERSION:\n   " + version + "\n\nCOMMANDS:\n";
    for (const auto& c : commands)
        s += "   " + c.name + "\t" + c.usage + "\n";
    // Run handles help itself, so it has no entry in commands; its line is added before aligning
    // to share their column.
    s += "   help\tShows a list of commands or help for one command\n";
    return alignColumns(s);
}

std::string App::commandHelp(const Command& cmd) const {
    std::string s = "NAME:\n   " + cmd.name + " - " + cmd.usage + "\n\nUSAGE:\n   " + name + " " + cmd.name;
    if (!cmd.flags.empty()) s += " [command options]";
    s += " [arguments...]\n";
    if (!cmd.description.empty()) s += "\nDESCRIPTION:\n   " + cmd.description + "\n";
    if (!cmd.flags.empty()) {
        s += "\nOPTIONS:\n";
        for (const auto& f : cmd.flags)
            s += "   " + f.helpLine() + "\n";
    }
    return alignColumns(s);
}

// A trailing newline in msg gives a last line holding the prefix alone, as does an empty msg. The
// text is collected first and printed in one call.
int App::abortNoHelp(std::string_view msg) const {
    std::string s = "\n";
    while (true) {
        auto nl = msg.find('\n');
        s += "ERROR:  ";
        s += msg.substr(0, nl);
        s += "\n";
        if (nl == std::string_view::npos) break;
        msg.remove_prefix(nl + 1);
    }
    print(s);
    return 1;
}

int App::abortHelp(const Command& cmd, std::string_view msg) const {
    print(commandHelp(cmd));
    return abortNoHelp(msg);
}

// Help and version forms are matched before commands are looked up, so a command named help or h
// is not reached from here.
int App::Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        print(programHelp());
        return 0;
    }
    const std::string& first = args[0];
    if (first == "-h" || first == "--help" || first == "-help" || first == "--h") {
        print(programHelp());
        return 0;
    }
    if (first == "-v" || first == "--version" || first == "-version" || first == "--v") {
        print(name + " version " + version + "\n");
        return 0;
    }
    if (first == "help" || first == "h") {
        if (args.size() < 2) {
            print(programHelp());
            return 0;
        }
        if (const Command* c = find(args[1])) {
            print(commandHelp(*c));
            return 0;
        }
        print(programHelp());
        return abortNoHelp("Unrecognized command: " + args[1]);
    }
    // The flag is reported without its value and with one dash: --foo=1 becomes -foo. A lone dash
    // goes on to the command lookup.
    if (first.size() > 1 && first[0] == '-') {
        std::string flag = first.substr(first.starts_with("--") ? 2 : 1);
        flag = flag.substr(0, flag.find('='));
        print(programHelp());
        print("\nIncorrect Usage: flag provided but not defined: -" + flag + "\n\n");
        return 0;
    }
    const Command* cmd = find(first);
    if (!cmd) {
        print(programHelp());
        return abortNoHelp("Unrecognized command: " + first);
    }
    return runCommand(*cmd, std::vector<std::string>(args.begin() + 1, args.end()));
}

// cmd.action must be set, since calling an empty std::function throws. The Context refers to cmd,
// an element of commands, so commands must not change while the action runs.
int App::runCommand(const Command& cmd, std::vector<std::string> args) {
    // Positional arguments before the first flag move behind the flags.
    auto firstFlag =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("-"); });
    // Nothing moves when a flag comes first or none is there. Otherwise 80 --on becomes --on 80;
    // left as it was, parseFlags would stop at 80 and --on would count as positional.
    if (firstFlag != args.begin() && firstFlag != args.end()) {
        std::vector<std::string> moved(firstFlag, args.end());
        moved.insert(moved.end(), args.begin(), firstFlag);
        args = std::move(moved);
    }

    // The default syntax applies: one dash is enough, and a help flag ends the reading before a
    // later bad flag is noticed.
    auto parsed = parseFlags(cmd.flags, args);
    if (!parsed) {
        const FlagError& e = parsed.error();
        std::string err;
        switch (e.kind) {
        case FlagError::Kind::Syntax:
            err = "bad flag syntax: " + e.arg;
            break;
        case FlagError::Kind::Undefined:
            err = "flag provided but not defined: -" + e.name;
            break;
        case FlagError::Kind::NeedsArgument:
            err = "flag needs an argument: -" + e.name;
            break;
        case FlagError::Kind::BadBool:
            err = "invalid boolean value \"" + e.value + "\" for -" + e.name + ": parse error";
            break;
        }
        print(commandHelp(cmd));
        print("\nIncorrect Usage: " + err + "\n\n");
        return 0;
    }
    if (parsed->help) {
        print(commandHelp(cmd));
        return 0;
    }
    Context ctx(*this, cmd);
    ctx.flags_ = std::move(*parsed);
    return cmd.action(ctx);
}

} // namespace tavro::cli
