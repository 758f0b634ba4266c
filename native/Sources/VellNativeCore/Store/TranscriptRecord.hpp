#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Base/Uuid.hpp"
#include "Cleanup/GrammarCorrectionOutcome.hpp"
#include "Speech/VocabularyCorrectionOutcome.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vell {

// One entry of the dictation history: the delivered (or later edited) text and how it was made.
// Immutable; an edited entry is a new record built from `fields()` of the old one. Records with
// the same id are the same history entry; equality compares every field.
class TranscriptRecord {
  public:
    // The constructor's arguments, in field order.
    struct Fields {
        Uuid id;
        std::string text;
        double createdAt = 0; // seconds since 2001-01-01 00:00:00 UTC
        std::string qualityID;
        std::int64_t durationMilliseconds = 0;
        std::int64_t transcriptionMilliseconds = 0;
        bool wasAutoPasted = false;
        std::optional<std::string> application;
        std::optional<std::string> language;
        std::optional<std::string> deviceName;
        std::optional<std::string> rawText; // nothing: the text itself
        std::optional<std::string> formattedText;
        std::int64_t vocabularyMilliseconds = 0;
        VocabularyCorrectionOutcome vocabularyCorrection = VocabularyCorrectionOutcome::off;
        bool replacementApplied = false;
        std::int64_t grammarMilliseconds = 0;
        std::optional<std::string> grammarModelID;
        GrammarCorrectionOutcome correction = GrammarCorrectionOutcome::off;
        bool wasManuallyEdited = false;
    };

    // Stores every value as given; only a missing raw text becomes the text.
    explicit TranscriptRecord(Fields fields);

    const Uuid& id() const noexcept { return id_; }
    const std::string& text() const noexcept { return text_; }
    double createdAt() const noexcept { return createdAt_; }
    const std::string& qualityID() const noexcept { return qualityID_; }
    std::int64_t durationMilliseconds() const noexcept { return durationMilliseconds_; }
    std::int64_t transcriptionMilliseconds() const noexcept { return transcriptionMilliseconds_; }
    bool wasAutoPasted() const noexcept { return wasAutoPasted_; }
    const std::optional<std::string>& application() const noexcept { return application_; }
    const std::optional<std::string>& language() const noexcept { return language_; }
    const std::optional<std::string>& deviceName() const noexcept { return deviceName_; }
    const std::string& rawText() const noexcept { return rawText_; }
    const std::optional<std::string>& formattedText() const noexcept { return formattedText_; }
    std::int64_t vocabularyMilliseconds() const noexcept { return vocabularyMilliseconds_; }
    VocabularyCorrectionOutcome vocabularyCorrection() const noexcept { return vocabularyCorrection_; }
    bool replacementApplied() const noexcept { return replacementApplied_; }
    std::int64_t grammarMilliseconds() const noexcept { return grammarMilliseconds_; }
    const std::optional<std::string>& grammarModelID() const noexcept { return grammarModelID_; }
    GrammarCorrectionOutcome correction() const noexcept { return correction_; }
    bool wasManuallyEdited() const noexcept { return wasManuallyEdited_; }

    // This record's values, for building a changed copy.
    Fields fields() const;
    // The user's edit: text and formatted text replaced, marked edited.
    TranscriptRecord edited(std::string text) const;

    // The first seven keys are required and must not be null; the others fall back to nothing,
    // 0, false, "off" or (raw text) the text. Throws JsonDecodingError for a missing required key,
    // a wrong type, a date that is not a number or an unknown outcome.
    static TranscriptRecord decode(const JsonObjectReader& reader);
    // Every field; optional texts only when present. The raw text is always written.
    JsonObjectWriter encode() const;

    friend bool operator==(const TranscriptRecord&, const TranscriptRecord&) = default;

  private:
    Uuid id_;
    std::string text_;
    double createdAt_;
    std::string qualityID_;
    std::int64_t durationMilliseconds_;
    std::int64_t transcriptionMilliseconds_;
    bool wasAutoPasted_;
    std::optional<std::string> application_;
    std::optional<std::string> language_;
    std::optional<std::string> deviceName_;
    std::string rawText_;
    std::optional<std::string> formattedText_;
    std::int64_t vocabularyMilliseconds_;
    VocabularyCorrectionOutcome vocabularyCorrection_;
    bool replacementApplied_;
    std::int64_t grammarMilliseconds_;
    std::optional<std::string> grammarModelID_;
    GrammarCorrectionOutcome correction_;
    bool wasManuallyEdited_;
};

} // namespace vell
