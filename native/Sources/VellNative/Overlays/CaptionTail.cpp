#include "Overlays/CaptionTail.hpp"

#include "Base/UnicodeText.hpp"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>

namespace vell {

namespace {

// The family of the desktop's interface font when GTK runs on a display, else the generic one.
std::string systemFontFamily() {
    std::string family = "Sans";
    if (gdk_screen_get_default() == nullptr) return family;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return family;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-font-name", &name, nullptr);
    if (name != nullptr) {
        PangoFontDescription* description = pango_font_description_from_string(name);
        if (const char* configured = pango_font_description_get_family(description))
            if (*configured != '\0') family = configured;
        pango_font_description_free(description);
        g_free(name);
    }
    return family;
}

struct Measurer {
    explicit Measurer(double fontSize)
        : context(pango_font_map_create_context(pango_cairo_font_map_get_default()), g_object_unref),
          layout(pango_layout_new(context.get()), g_object_unref) {
        PangoFontDescription* font = newCaptionFont(fontSize);
        pango_layout_set_font_description(layout.get(), font);
        pango_font_description_free(font);
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }

    int lines(const std::string& text, double maximumLineWidth, int limit) {
        const double width = std::max(maximumLineWidth, 1.0);
        pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
        return std::min(pango_layout_get_line_count(layout.get()), limit);
    }

    std::unique_ptr<PangoContext, decltype(&g_object_unref)> context;
    std::unique_ptr<PangoLayout, decltype(&g_object_unref)> layout;
};

std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t index = from; index < words.size(); ++index) {
        if (index > from) text += ' ';
        text += words[index];
    }
    return text;
}

} // namespace

PangoFontDescription* newCaptionFont(double fontSize) {
    PangoFontDescription* font = pango_font_description_new();
    const std::string family = systemFontFamily();
    pango_font_description_set_family(font, family.c_str());
    pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
    pango_font_description_set_absolute_size(font, fontSize * PANGO_SCALE);
    return font;
}

std::vector<std::string> captionWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar >= 0 && UnicodeText::isWhiteSpaceScalar(scalar)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// One layout per thread and font, kept: a fresh context would look the font up again.
static Measurer& measurerFor(double fontSize) {
    thread_local std::map<std::pair<std::string, double>, std::unique_ptr<Measurer>> measurers;
    std::unique_ptr<Measurer>& measurer = measurers[{systemFontFamily(), fontSize}];
    if (!measurer) measurer = std::make_unique<Measurer>(fontSize);
    return *measurer;
}

int captionLineCount(const std::string& text, double maximumLineWidth, double fontSize, int limit) {
    return measurerFor(fontSize).lines(text, maximumLineWidth, limit);
}

std::string captionTail(std::string_view text, double maximumLineWidth, double fontSize) {
    std::vector<std::string> words = captionWords(text);
    if (words.empty()) return "";
    if (words.size() > captionTailWordLimit)
        words.erase(words.begin(), words.end() - static_cast<std::ptrdiff_t>(captionTailWordLimit));

    Measurer& measurer = measurerFor(fontSize);
    const auto fits = [&](std::size_t start) {
        return measurer.lines(joined(words, start), maximumLineWidth, captionTailLineLimit + 1) <=
               captionTailLineLimit;
    };
    // The smallest start that fits; the last word alone is taken without measuring.
    std::size_t lo = 0;
    std::size_t hi = words.size() - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (fits(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return joined(words, lo);
}

} // namespace vell
