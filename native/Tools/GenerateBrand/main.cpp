// Draws the brand images: a microphone mark in black on transparency (the template mark), the tray's
// microphone as a light glyph with a dark edge in the sizes panels ask for and as a symbolic icon in
// an icon theme folder, and a rounded tile per dictation phase for the recording widget. Usage:
//   GenerateBrand <brand folder> <icon theme folder>
#include <cairo.h>

#include <algorithm>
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

// The tray's microphone as filled outlines in a unit box, one closed path a part (the body, the
// cradle and the stand), so that it can be edged and written out as a symbolic icon, whose hosts
// recolour fills only. Strokes a little heavier than the template mark's: trays draw it at 16 to 24
// pixels.
void trayMicrophoneParts(cairo_t* cr, int part) {
    const double line = 0.10, radius = 0.25, cx = 0.5, cy = 0.44;
    cairo_new_path(cr);
    switch (part) {
    case 0:
        roundedRectangle(cr, 0.355, 0.06, 0.29, 0.52, 0.145);
        break;
    case 1:
        // The cradle: a half ring under the body with round ends.
        cairo_arc(cr, cx, cy, radius + line / 2, 0, M_PI);
        cairo_arc(cr, cx - radius, cy, line / 2, M_PI, 2 * M_PI);
        cairo_arc_negative(cr, cx, cy, radius - line / 2, M_PI, 0);
        cairo_arc(cr, cx + radius, cy, line / 2, M_PI, 2 * M_PI);
        cairo_close_path(cr);
        break;
    case 2:
        // The stem, from the cradle's foot into the base.
        roundedRectangle(cr, cx - line / 2, cy + radius, line, 0.94 - line / 2 - cy - radius, line / 2);
        break;
    default:
        roundedRectangle(cr, 0.33, 0.94 - line, 0.34, line, line / 2);
        break;
    }
}
constexpr int trayMicrophonePartCount = 4;

// A light glyph with a dark edge: it reads on dark and light panels alike, for hosts that show the
// pixels they are given as they are (XEmbed trays, status-notifier hosts that take only pixmaps).
bool drawTrayPixmap(const fs::path& file, int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double edge = std::max(1.0, size / 16.0);
    // Inset by the edge so that it stays inside the image.
    cairo_translate(cr, edge, edge);
    cairo_scale(cr, size - 2 * edge, size - 2 * edge);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (int part = 0; part < trayMicrophonePartCount; ++part) {
        trayMicrophoneParts(cr, part);
        cairo_set_source_rgba(cr, 0.08, 0.08, 0.09, 0.9);
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_set_line_width(cr, 2 * edge);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
    for (int part = 0; part < trayMicrophonePartCount; ++part) {
        trayMicrophoneParts(cr, part);
        cairo_set_source_rgb(cr, 0.96, 0.96, 0.97);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    const bool saved = save(surface, file);
    cairo_surface_destroy(surface);
    return saved;
}

// The current path as SVG path data, `scale` pixels to the unit.
std::string svgPathData(cairo_t* cr, double scale) {
    cairo_path_t* path = cairo_copy_path(cr);
    std::string data;
    char number[64];
    const auto point = [&](const cairo_path_data_t& p) {
        std::snprintf(number, sizeof number, "%.3f %.3f ", p.point.x * scale, p.point.y * scale);
        data += number;
    };
    for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
        const cairo_path_data_t* d = &path->data[i];
        switch (d->header.type) {
        case CAIRO_PATH_MOVE_TO:
            data += "M ";
            point(d[1]);
            break;
        case CAIRO_PATH_LINE_TO:
            data += "L ";
            point(d[1]);
            break;
        case CAIRO_PATH_CURVE_TO:
            data += "C ";
            point(d[1]);
            point(d[2]);
            point(d[3]);
            break;
        case CAIRO_PATH_CLOSE_PATH:
            data += "Z ";
            break;
        }
    }
    cairo_path_destroy(path);
    if (!data.empty()) data.pop_back();
    return data;
}

// The symbolic icon: the tray's microphone in one colour on a 16-unit canvas. GTK-based hosts
// fill every path with the panel's text colour; KDE's replace the colour scheme's stylesheet. The
// grey left when nobody recolours it reads, if faintly, on dark and light panels.
bool writeSymbolicIcon(const fs::path& file) {
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    // Paths are kept in fixed point in device space: a large scale keeps their precision.
    cairo_scale(cr, 1024, 1024);
    std::string paths;
    for (int part = 0; part < trayMicrophonePartCount; ++part) {
        trayMicrophoneParts(cr, part);
        paths += "  <path class=\"ColorScheme-Text\" style=\"fill:currentColor\" d=\"" + svgPathData(cr, 16) +
                 "\"/>\n";
    }
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">\n"
        "  <style type=\"text/css\" id=\"current-color-scheme\">\n"
        "    .ColorScheme-Text { color:#8c8c8c; }\n"
        "  </style>\n" +
        paths + "</svg>\n";
    FILE* out = std::fopen(file.c_str(), "w");
    const bool written = out && std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    if (out && std::fclose(out) != 0) return false;
    if (!written) std::fprintf(stderr, "GenerateBrand: cannot write %s\n", file.c_str());
    return written;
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: GenerateBrand <brand folder> <icon theme folder>\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const fs::path symbolicFolder = fs::path(argv[2]) / "hicolor/scalable/apps";
    std::error_code error;
    for (const fs::path& made : {folder / "vell-states", folder / "tray", symbolicFolder}) {
        fs::create_directories(made, error);
        if (error) {
            std::fprintf(stderr, "GenerateBrand: cannot create %s: %s\n", made.c_str(),
                         error.message().c_str());
            return 1;
        }
    }
    bool ok = drawMark(folder / "Vell_MenuBar_Template.png");
    for (const int size : {16, 22, 24, 32, 48, 64})
        ok = drawTrayPixmap(folder / "tray" / ("Vell_Tray_" + std::to_string(size) + ".png"), size) && ok;
    ok = writeSymbolicIcon(symbolicFolder / "com.vell.app-symbolic.svg") && ok;
    ok = drawState(folder / "vell-states/Vell_App_Icon_Idle.png", {0.36, 0.40, 0.47}, false) && ok;
    ok = drawState(folder / "vell-states/Vell_App_Icon_Listening.png", {0.86, 0.24, 0.27}, false) && ok;
    ok = drawState(folder / "vell-states/Vell_App_Icon_Transcribing.png", {0.38, 0.30, 0.80}, true) && ok;
    return ok ? 0 : 1;
}
