/*
 * Splits text into lines and tab-separated cells, then writes it again with enough tabs to line
 * the columns up. Aligner works by recursion: format finds a run of lines sharing a column, pushes
 * its width on widths_ and calls itself for the next column. Lines are written once no further
 * column applies to them, in input order.
 */
#include "lib/cli/tabwriter.h"

#include <vector>

namespace tavro::cli {

namespace {

// text points into the caller's string, which must outlive the Aligner; width is in code points,
// not bytes.
struct Cell {
    std::string_view text;
    int width;
};
using Line = std::vector<Cell>;

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
// once.
int runeCount(std::string_view s) {
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

class Aligner {
public:
    Aligner(std::vector<Line> lines, bool lastHasNewline, TabwriterOptions opt)
        : lines_(std::move(lines)), lastNewline_(lastHasNewline), opt_(opt) {}

    std::string run() {
        format(0, static_cast<int>(lines_.size()));
        return std::move(out_);
    }

private:
    // Rounds the column up to a tab stop, then counts the tabs to reach it: text 5 in a column of
    // 9 gives 16, a gap of 11 and so two tabs. A tabWidth of 0 must return before the divisions.
    void padding(int textw, int cellw) {
        if (opt_.tabWidth == 0) return;
        cellw = (cellw + opt_.tabWidth - 1) / opt_.tabWidth * opt_.tabWidth;
        int n = cellw - textw;
        out_.append(static_cast<std::size_t>((n + opt_.tabWidth - 1) / opt_.tabWidth), '\t');
    }

    void writeLines(int line0, int line1) {
        for (int i = line0; i < line1; i++) {
            const Line& line = lines_[static_cast<std::size_t>(i)];
            for (std::size_t j = 0; j < line.size(); j++) {
                const Cell& c = line[j];
                out_.append(c.text);
                // The last cell of a line is not part of a column.
                if (j + 1 < line.size() && j < widths_.size()) padding(c.width, widths_[j]);
            }
            if (i + 1 < static_cast<int>(lines_.size()) || lastNewline_) out_.push_back('\n');
        }
    }

    // Lays out the column blocks to the right of the columns already in
    // widths_, for lines [line0, line1).
    void format(int line0, int line1) {
        std::size_t column = widths_.size();
        for (int cur = line0; cur < line1; cur++) {
            if (column + 1 >= lines_[static_cast<std::size_t>(cur)].size()) continue;
            // Earlier lines without this column go out first, or the output would lose its order.
            writeLines(line0, cur);
            line0 = cur;
            int width = opt_.minWidth;
            for (; cur < line1; cur++) {
                const Line& line = lines_[static_cast<std::size_t>(cur)];
                if (column + 1 >= line.size()) break;
                width = std::max(width, line[column].width + opt_.padding);
            }
            // The depth of widths_ tells the nested call which column it handles, so each push
            // needs its pop.
            widths_.push_back(width);
            format(line0, cur);
            widths_.pop_back();
            line0 = cur; // the line at cur has no cell in this column
        }
        writeLines(line0, line1);
    }

    std::vector<Line> lines_;
    bool lastNewline_;
    TabwriterOptions opt_;
    std::vector<int> widths_;
    std::string out_;
};

} // namespace

std::string alignColumns(std::string_view text, TabwriterOptions opt) {
    std::vector<Line> lines;
    bool lastNewline = !text.empty() && text.back() == '\n';
    std::string_view rest = text;
    // Without this the final newline would yield an extra empty line; writeLines puts it back.
    if (lastNewline) rest.remove_suffix(1);
    while (true) {
        auto nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        Line line;
        while (true) {
            auto tab = l.find('\t');
            line.push_back({l.substr(0, tab), runeCount(l.substr(0, tab))});
            if (tab == std::string_view::npos) break;
            l.remove_prefix(tab + 1);
        }
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return Aligner(std::move(lines), lastNewline, opt).run();
}

} // namespace tavro::cli
