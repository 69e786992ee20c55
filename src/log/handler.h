// Handlers receive records: they filter, format and write them.
#pragma once

#include "lib/base/error.h"
#include "log/format.h"
#include "log/record.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::log {

class Handler {
public:
    virtual ~Handler() = default;
    // Errors are for the caller's information; loggers ignore them.
    virtual Result<void> Log(const Record& r) = 0;
    // False when a record of this level would surely be dropped, so that a
    // logger can skip building it (reading the clock, joining contexts).
    virtual bool Enabled(Lvl) const { return true; }
};
using HandlerPtr = std::shared_ptr<Handler>;

// A handler that owns its output and can close it; later records fail.
class ClosingHandler : public Handler {
public:
    virtual Result<void> Close() = 0;
};

// Where a stream handler's lines go. Write writes all of bytes or fails.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Result<void> Write(std::string_view bytes) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Writes with write(2) on fd, named in errors as name.
WriterPtr FdWriter(int fd, std::string name);
// Writes through a stdio stream and flushes it at once, so lines keep their
// order with other output on the same stream.
WriterPtr StdioWriter(std::FILE* f, std::string name);

// Formats each record (outside any lock) and writes the line with one write;
// writes of one stream handler never interleave.
HandlerPtr StreamHandler(WriterPtr w, Format fmt);
// Appends to the file at path, creating it with permissions 0644 (less the
// umask) if missing. The file stays open while the handler lives.
Result<std::shared_ptr<ClosingHandler>> FileHandler(const std::string& path, Format fmt);
// Calls h under a lock of its own, one record at a time.
HandlerPtr SyncHandler(HandlerPtr h);
// Passes a record on only when pred holds; otherwise reports success.
HandlerPtr FilterHandler(std::function<bool(const Record&)> pred, HandlerPtr h);
// Passes records whose level is max or more severe.
HandlerPtr LvlFilterHandler(Lvl max, HandlerPtr h);
// Passes every record to each handler in order, ignoring their errors.
HandlerPtr MultiHandler(std::vector<HandlerPtr> hs);
HandlerPtr DiscardHandler();
HandlerPtr FuncHandler(std::function<Result<void>(const Record&)> fn);

// Standard output (standard error) in the terminal format when it is a
// terminal, otherwise in logfmt; no level filter. Decided once.
HandlerPtr StdoutHandler();
HandlerPtr StderrHandler();

// The agent's handler from its settings: target "stdout", "stderr", "false"
// (discard) or a file path; a level name; format "json", "logfmt", "term" or
// "terminal" (terminal colours only when the target is a terminal, logfmt
// otherwise). Errors: "Invalid log level: ...", "Invalid log format: ...",
// "Failed to open log file '<path>': ...".
Result<HandlerPtr> HandlerFor(std::string_view target, std::string_view level, std::string_view format);

} // namespace tavro::log
