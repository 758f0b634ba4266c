// Draws the brand images: a microphone mark in black on transparency for the menu bar (hosts tint
// it), and a rounded tile per dictation phase for the recording widget. Usage:
//   GenerateBrand <brand folder>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Colour {
    double red, green, blue;
};

void roundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A microphone in a unit box (0...1 on both axes), stroked and filled in the current source.
void microphone(cairo_t* cr, double size) {
    cairo_save(cr);
    cairo_scale(cr, size, size);
    roundedRectangle(cr, 0.36, 0.08, 0.28, 0.50, 0.14);
    cairo_fill(cr);
    cairo_set_line_width(cr, 0.07);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, 0.5, 0.44, 0.25, 0, M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, 0.5, 0.69);
    cairo_line_to(cr, 0.5, 0.86);
    cairo_move_to(cr, 0.36, 0.90);
    cairo_line_to(cr, 0.64, 0.90);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Three level bars in a unit box: the shape of speech being turned into text.
void levelBars(cairo_t* cr, double size) {
    cairo_save(cr);
    cairo_scale(cr, size, size);
    const double heights[] = {0.34, 0.62, 0.46};
    for (int i = 0; i < 3; ++i) {
        const double x = 0.24 + i * 0.19;
        roundedRectangle(cr, x, 0.5 - heights[i] / 2, 0.13, heights[i], 0.065);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

bool save(cairo_surface_t* surface, const fs::path& file) {
    const bool saved = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    if (!saved) std::fprintf(stderr, "GenerateBrand: cannot write %s\n", file.c_str());
    return saved;
}

bool drawMark(const fs::path& file) {
    // 36 pixels: the 18-point mark at twice the density, scaled down for ordinary screens.
    const int size = 36;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    microphone(cr, size);
    cairo_destroy(cr);
    const bool saved = save(surface, file);
    cairo_surface_destroy(surface);
    return saved;
}

bool drawState(const fs::path& file, Colour colour, bool working) {
    const int size = 96;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, colour.red, colour.green, colour.blue);
    roundedRectangle(cr, 4, 4, size - 8, size - 8, 22);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_translate(cr, 18, 18);
    if (working)
        levelBars(cr, size - 36);
    else
        microphone(cr, size - 36);
    cairo_destroy(cr);
    const bool saved = save(surface, file);
    cairo_surface_destroy(surface);
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: GenerateBrand <brand folder>\n");
        return 2;
    }
    const fs::path folder = argv[1];
    std::error_code error;
    fs::create_directories(folder / "vell-states", error);
    if (error) {
        std::fprintf(stderr, "GenerateBrand: cannot create %s: %s\n", folder.c_str(),
                     error.message().c_str());
        return 1;
    }
    bool ok = drawMark(folder / "Vell_MenuBar_Template.png");
    ok = drawState(folder / "vell-states/Vell_App_Icon_Idle.png", {0.36, 0.40, 0.47}, false) && ok;
    ok = drawState(folder / "vell-states/Vell_App_Icon_Listening.png", {0.86, 0.24, 0.27}, false) && ok;
    ok = drawState(folder / "vell-states/Vell_App_Icon_Transcribing.png", {0.38, 0.30, 0.80}, true) && ok;
    return ok ? 0 : 1;
}
