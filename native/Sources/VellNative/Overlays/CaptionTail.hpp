#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;

namespace vell {

// How much of a live caption the recording widget shows: the longest ending, in whole words, of
// the caption's last `captionTailWordLimit` words that fits in `captionTailLineLimit` lines of
// `maximumLineWidth` points in the system font at `fontSize` pixels, medium weight. When not even
// the last word alone fits, that word is answered anyway. Words are separated by runs of white
// space (line breaks included) and come out joined by single spaces. Measured with Pango, wrapping
// at words and inside a word only when it is wider than a line.
inline constexpr std::size_t captionTailWordLimit = 96;
inline constexpr int captionTailLineLimit = 3;

std::string captionTail(std::string_view text, double maximumLineWidth, double fontSize);

// The caption's words, split at every run of Unicode white space.
std::vector<std::string> captionWords(std::string_view text);
// A new description of the caption font (free with pango_font_description_free): the desktop's
// interface font family, medium weight, `fontSize` pixels.
PangoFontDescription* newCaptionFont(double fontSize);
// Lines that `text` takes in the caption font and width, counted up to `limit`.
int captionLineCount(const std::string& text, double maximumLineWidth, double fontSize, int limit = 4);

} // namespace vell
