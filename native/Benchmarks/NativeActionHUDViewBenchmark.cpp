// One frame of each recording-widget layout drawn to an image surface at scale 1, with a full
// level history and, in the caption layouts, a caption of 200 words. A meter frame (a new level,
// the caption's tail already measured) must stay under 1 ms; a frame after a new caption measures
// its tail again (CaptionTailBenchmark) and is reported beside it.
#include "Overlays/NativeActionHUDPresentation.hpp"
#include "Overlays/NativeActionHUDView.hpp"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <string>

namespace {

void DrawLayout(benchmark::State& state) {
    vell::NativeActionHUDPresentation presentation;
    presentation.setStyle(state.range(0) == 0 ? vell::VellSettings::RecordingWidgetStyle::waveform
                                              : vell::VellSettings::RecordingWidgetStyle::icon);
    presentation.setShowsCaption(state.range(1) != 0);
    presentation.setState(vell::VellSignalState::listening);
    std::vector<double> levels(36);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = std::abs(std::sin(static_cast<double>(i)));
    presentation.setLevels(levels);
    std::string caption;
    for (int i = 0; i < 200; ++i)
        caption += "caption" + std::to_string(i) + " ";
    presentation.setCaption(caption);
    const auto size =
        vell::NativeActionHUDView::layout(presentation.style(), presentation.showsCaption()).size;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
                                                          static_cast<int>(size.height));
    const bool newCaption = state.range(2) != 0;
    vell::NativeActionHUDView::CaptionCache cache;
    int frame = 0;
    for (auto _ : state) {
        levels[0] = (++frame % 10) / 10.0;
        presentation.setLevels(levels);
        if (newCaption) presentation.setCaption(caption + std::to_string(frame));
        cairo_t* cairo = cairo_create(surface);
        vell::NativeActionHUDView::draw(cairo, presentation, {}, false, &cache);
        cairo_destroy(cairo);
        cairo_surface_flush(surface);
    }
    cairo_surface_destroy(surface);
}
BENCHMARK(DrawLayout)
    ->ArgsProduct({{0, 1}, {0, 1}, {0}})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->ArgNames({"icon", "caption", "newCaption"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
