// The display's screen model: cells of one character with a foreground and a
// background colour, a grid of them the size of the terminal, and views,
// rectangles of the grid that text is printed into.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavro::console {

// A palette index of the 256-colour terminal, or the terminal's own default
// colour. Only a foreground is ever bold.
struct Color {
    static constexpr int terminalDefault = -1;
    int index = terminalDefault;
    bool bold = false;

    friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color normal{7};
inline constexpr Color accent{6};
inline constexpr Color accentBold{6, true};
inline constexpr Color good{2};
inline constexpr Color bad{1};
inline constexpr Color notice{3};
inline constexpr Color black{16};
inline constexpr Color transparent{Color::terminalDefault};

struct Cell {
    char32_t ch = U' ';
    Color fg;
    Color bg;

    friend bool operator==(const Cell&, const Cell&) = default;
};

// The whole screen, row by row. Writes outside it are dropped.
class Grid {
public:
    Grid() = default;
    Grid(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    void set(int col, int row, const Cell& c);
    // The cell at (col, row); a blank default cell outside the grid.
    const Cell& at(int col, int row) const;

    friend bool operator==(const Grid&, const Grid&) = default;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<Cell> cells_;
};

// A rectangle of the grid with its own origin and colours. Printing is not
// clipped at the view's edges, only at the screen's.
class termView {
public:
    termView(Grid& grid, int left, int top, int width, int height, Color fg, Color bg)
        : grid_(&grid), left_(left), top_(top), width_(width), height_(height), fg_(fg), bg_(bg) {}

    // A view placed relative to this one's origin, with its colours.
    termView child(int left, int top, int width, int height) const {
        return termView(*grid_, left_ + left, top_ + top, width, height, fg_, bg_);
    }

    // Every cell of the rectangle becomes a space in the background colour.
    void clear();
    // Writes text from (col, row) in the view's foreground, on its
    // background. A character goes to the column of its byte offset in text,
    // so one of several bytes leaves the cells after it untouched.
    void print(int col, int row, std::string_view text) { printColor(fg_, col, row, text); }
    void printColor(Color fg, int col, int row, std::string_view text);

    int width() const { return width_; }
    int height() const { return height_; }

private:
    Grid* grid_;
    int left_, top_, width_, height_;
    Color fg_, bg_;
};

} // namespace tavro::console
