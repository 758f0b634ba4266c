#include "VellPlatform/PulseAudio/PulseInputDevices.hpp"

#include <algorithm>
#include <memory>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vell::PulseInputDevices {

namespace {

bool is(const std::optional<std::string>& value, const char* expected) {
    return value && *value == expected;
}

std::string nameOr(const std::optional<std::string>& description, std::uint32_t id) {
    if (description && !description->empty()) return *description;
    return "Microphone " + std::to_string(id);
}

// The user's collation with numbers compared by value. Without a language setting ICU picks
// en_US_POSIX, whose byte order would put "alpha" after "Zed": the root order serves then.
std::unique_ptr<icu::Collator> nameCollator() {
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) collator.reset();
    return collator;
}

AudioInputDevice sourceDevice(const PulseSource& source, const PulseDeviceState& state, bool lidClosed) {
    const std::uint32_t id = sourceDeviceID(source.index);
    const bool builtIn = is(source.formFactor, "internal");
    const bool bluetooth = is(source.bus, "bluetooth");
    // Virtual: a sink's monitor (what the computer plays) and the server's own generators (null
    // and sine sources, class "abstract"); neither records a person. A processed source (echo
    // cancellation, remapping, filter chains: class "filter") is the user's microphone, so no
    // word in its name may make it virtual. Absent otherwise: a source without a class may still
    // be anything, and its name decides.
    std::optional<bool> virtual_;
    if (source.isMonitor || is(source.deviceClass, "monitor") || is(source.deviceClass, "abstract"))
        virtual_ = true;
    else if (is(source.deviceClass, "filter"))
        virtual_ = false;
    const bool available = !(lidClosed && builtIn) && !source.activePortUnavailable;
    const bool isDefault = state.defaultSourceName && *state.defaultSourceName == source.name;
    return AudioInputDevice(source.name, id, nameOr(source.description, id), isDefault, builtIn, virtual_,
                            bluetooth, available);
}

bool cardHasListedSource(const PulseCard& card, const PulseDeviceState& state) {
    return std::any_of(state.sources.begin(), state.sources.end(), [&](const PulseSource& source) {
        return source.card == card.index && !source.isMonitor;
    });
}

} // namespace

std::uint32_t sourceDeviceID(std::uint32_t sourceIndex) noexcept {
    return sourceIndex + 1;
}

std::uint32_t cardDeviceID(std::uint32_t cardIndex) noexcept {
    return (cardIndex + 1) | cardFlag;
}

std::vector<AudioInputDevice> inputDevices(const PulseDeviceState& state, bool lidClosed) {
    std::vector<AudioInputDevice> devices;
    for (const PulseSource& source : state.sources)
        devices.push_back(sourceDevice(source, state, lidClosed));
    for (const PulseCard& card : state.cards) {
        if (!is(card.bus, "bluetooth") || card.activeProfileHasSource || !card.anyProfileHasSource) continue;
        if (cardHasListedSource(card, state)) continue;
        const std::uint32_t id = cardDeviceID(card.index);
        devices.emplace_back(card.name, id, nameOr(card.description, id), false,
                             is(card.formFactor, "internal"), std::nullopt, true, false);
    }

    const std::unique_ptr<icu::Collator> collator = nameCollator();
    std::stable_sort(
        devices.begin(), devices.end(), [&](const AudioInputDevice& a, const AudioInputDevice& b) {
            if (a.isSystemDefault != b.isSystemDefault) return a.isSystemDefault;
            if (!collator) return a.name < b.name;
            UErrorCode compareStatus = U_ZERO_ERROR;
            return collator->compare(icu::UnicodeString::fromUTF8(a.name),
                                     icu::UnicodeString::fromUTF8(b.name), compareStatus) == UCOL_LESS;
        });
    return devices;
}

std::optional<std::string> deviceUID(const PulseDeviceState& state, std::uint32_t audioDeviceID) {
    if (audioDeviceID == 0) return std::nullopt;
    if (audioDeviceID & cardFlag) {
        const std::uint32_t index = (audioDeviceID & ~cardFlag) - 1;
        for (const PulseCard& card : state.cards)
            if (card.index == index) return card.name;
        return std::nullopt;
    }
    for (const PulseSource& source : state.sources)
        if (source.index == audioDeviceID - 1) return source.name;
    return std::nullopt;
}

} // namespace vell::PulseInputDevices
