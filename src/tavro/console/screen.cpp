/*
 * Stores the screen as one row-major array of cells, and draws views into it by translating their
 * coordinates to the grid's. Views do no bounds check themselves: Grid::set drops whatever lands
 * outside.
 */
#include "tavro/console/screen.h"

#include "log/text.h"

namespace tavro::console {

Grid::Grid(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Grid::set(int col, int row, const Cell& c) {
    if (col < 0 || row < 0 || col >= width_ || row >= height_) return;
    cells_[static_cast<std::size_t>(row) * width_ + col] = c;
}

const Cell& Grid::at(int col, int row) const {
    // Static, because at() returns a reference that must outlive the call.
    static const Cell blank{};
    if (col < 0 || row < 0 || col >= width_ || row >= height_) return blank;
    return cells_[static_cast<std::size_t>(row) * width_ + col];
}

void termView::clear() {
    // Built from the index alone, so the space's foreground is never bold.
    Cell space{U' ', Color{bg_.index}, bg_};
    for (int r = 0; r < height_; r++)
        for (int c = 0; c < width_; c++)
            grid_->set(left_ + c, top_ + r, space);
}

void termView::printColor(Color fg, int col, int row, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t ch;
        std::size_t n = log::text::decodeRune(text, i, ch);
        grid_->set(left_ + col + static_cast<int>(i), top_ + row, Cell{ch, fg, bg_});
        i += n;
    }
}

} // namespace tavro::console
