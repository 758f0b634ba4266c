#include "FeedbackSoundSynthesis.hpp"

#include "Base/AtomicFile.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vell::FeedbackSoundSynthesis {

namespace {

// One sine partial: frequency (Hz), amplitude, exponential decay time constant (s).
struct Partial {
    double frequency, amplitude, decay;
};

// A sound made of partials that start together after a short attack, optionally repeated once as
// a quieter echo, and, for a falling "pop", with a pitch that glides down.
struct Recipe {
    std::vector<Partial> partials;
    double seconds;
    double attack;        // linear rise (s), so the start does not click
    double echoDelay = 0; // seconds; 0: no echo
    double echoGain = 0;
    double glideTo = 1;   // final frequency ratio of the glide
    double glideTime = 0; // seconds over which the pitch glides; 0: steady
};

Recipe recipe(std::string_view name) {
    if (name == "Glass") // struck glass: bright, slightly inharmonic, ringing
        return {{{1568, 1.0, 0.32}, {3637, 0.45, 0.18}, {6664, 0.22, 0.10}, {10396, 0.10, 0.06}}, 0.9, 0.002};
    if (name == "Tink") // a light tap on metal: very short and high
        return {{{3520, 1.0, 0.035}, {5210, 0.5, 0.025}, {8450, 0.25, 0.015}}, 0.16, 0.001};
    if (name == "Pop") // a low bubble: a quick downward glide
        return {{{900, 1.0, 0.022}, {1800, 0.2, 0.012}}, 0.12, 0.001, 0, 0, 0.22, 0.045};
    if (name == "Ping") // a clear bell-like tone
        return {{{1318.5, 1.0, 0.26}, {2637, 0.18, 0.12}, {3955.5, 0.06, 0.07}}, 0.8, 0.002};
    if (name == "Submarine") // a sonar pulse with its echo
        return {{{392, 1.0, 0.42}, {784, 0.3, 0.25}, {1176, 0.08, 0.15}}, 1.6, 0.02, 0.28, 0.35};
    return {};
}

double voice(const Recipe& r, double t) {
    if (t < 0) return 0;
    // Phase of a glide from ratio 1 to r.glideTo, exponential in time, then steady.
    double phaseTime = t;
    if (r.glideTime > 0) {
        const double k = std::log(r.glideTo) / r.glideTime;
        const double tg = std::min(t, r.glideTime);
        phaseTime = (std::exp(k * tg) - 1) / k + (t - tg) * r.glideTo;
    }
    double value = 0;
    for (const Partial& p : r.partials)
        value +=
            p.amplitude * std::exp(-t / p.decay) * std::sin(2 * std::numbers::pi * p.frequency * phaseTime);
    return value * std::min(1.0, t / r.attack);
}

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

const std::vector<std::string>& names() {
    static const std::vector<std::string> all = {"Glass", "Tink", "Pop", "Ping", "Submarine"};
    return all;
}

std::vector<std::int16_t> synthesise(std::string_view name) {
    const Recipe r = recipe(name);
    if (r.partials.empty()) return {};
    const auto count = static_cast<std::size_t>(r.seconds * sampleRate);
    std::vector<double> mix(count);
    double peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        mix[i] = voice(r, t) + (r.echoDelay > 0 ? r.echoGain * voice(r, t - r.echoDelay) : 0);
        peak = std::max(peak, std::abs(mix[i]));
    }
    // Peak at half of full scale, leaving the loudness to the player's volume; the last 20 ms
    // fade to silence so a cut-off tail does not click.
    const std::size_t fade = sampleRate / 50;
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        double value = mix[i] / peak * 0.5;
        if (i + fade > count) value *= static_cast<double>(count - i) / fade;
        samples[i] = static_cast<std::int16_t>(std::lround(value * 32767));
    }
    return samples;
}

std::string wavFile(const std::vector<std::int16_t>& samples) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    putLittleEndian(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    putLittleEndian(out, 16, 4); // format chunk size
    putLittleEndian(out, 1, 2);  // PCM
    putLittleEndian(out, 1, 2);  // mono
    putLittleEndian(out, sampleRate, 4);
    putLittleEndian(out, sampleRate * 2, 4); // bytes per second
    putLittleEndian(out, 2, 2);              // block alignment
    putLittleEndian(out, 16, 2);             // bits per sample
    out += "data";
    putLittleEndian(out, dataBytes, 4);
    for (const std::int16_t sample : samples)
        putLittleEndian(out, static_cast<std::uint16_t>(sample), 2);
    return out;
}

void writeAll(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const std::string& name : names())
        AtomicFile::write(folder / (name + ".wav"), wavFile(synthesise(name)), 0644);
}

} // namespace vell::FeedbackSoundSynthesis
