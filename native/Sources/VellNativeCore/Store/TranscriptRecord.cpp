#include "Store/TranscriptRecord.hpp"

#include <utility>

namespace vell {

TranscriptRecord::TranscriptRecord(Fields f)
    : id_(f.id), text_(std::move(f.text)), createdAt_(f.createdAt), qualityID_(std::move(f.qualityID)),
      durationMilliseconds_(f.durationMilliseconds), transcriptionMilliseconds_(f.transcriptionMilliseconds),
      wasAutoPasted_(f.wasAutoPasted), application_(std::move(f.application)),
      language_(std::move(f.language)), deviceName_(std::move(f.deviceName)),
      rawText_(f.rawText ? *std::move(f.rawText) : text_), formattedText_(std::move(f.formattedText)),
      vocabularyMilliseconds_(f.vocabularyMilliseconds), vocabularyCorrection_(f.vocabularyCorrection),
      replacementApplied_(f.replacementApplied), grammarMilliseconds_(f.grammarMilliseconds),
      grammarModelID_(std::move(f.grammarModelID)), correction_(f.correction),
      wasManuallyEdited_(f.wasManuallyEdited) {}

TranscriptRecord::Fields TranscriptRecord::fields() const {
    return Fields{
        .id = id_,
        .text = text_,
        .createdAt = createdAt_,
        .qualityID = qualityID_,
        .durationMilliseconds = durationMilliseconds_,
        .transcriptionMilliseconds = transcriptionMilliseconds_,
        .wasAutoPasted = wasAutoPasted_,
        .application = application_,
        .language = language_,
        .deviceName = deviceName_,
        .rawText = rawText_,
        .formattedText = formattedText_,
        .vocabularyMilliseconds = vocabularyMilliseconds_,
        .vocabularyCorrection = vocabularyCorrection_,
        .replacementApplied = replacementApplied_,
        .grammarMilliseconds = grammarMilliseconds_,
        .grammarModelID = grammarModelID_,
        .correction = correction_,
        .wasManuallyEdited = wasManuallyEdited_,
    };
}

TranscriptRecord TranscriptRecord::edited(std::string text) const {
    Fields changed = fields();
    changed.formattedText = text;
    changed.text = std::move(text);
    changed.wasManuallyEdited = true;
    return TranscriptRecord(std::move(changed));
}

TranscriptRecord TranscriptRecord::decode(const JsonObjectReader& r) {
    return TranscriptRecord(Fields{
        .id = r.requiredUuid("id"),
        .text = r.requiredString("text"),
        .createdAt = r.requiredDate("createdAt"),
        .qualityID = r.requiredString("qualityID"),
        .durationMilliseconds = r.requiredInt<std::int64_t>("durationMilliseconds"),
        .transcriptionMilliseconds = r.requiredInt<std::int64_t>("transcriptionMilliseconds"),
        .wasAutoPasted = r.requiredBool("wasAutoPasted"),
        .application = r.optionalString("application"),
        .language = r.optionalString("language"),
        .deviceName = r.optionalString("deviceName"),
        .rawText = r.optionalString("rawText"),
        .formattedText = r.optionalString("formattedText"),
        .vocabularyMilliseconds = r.optionalInt<std::int64_t>("vocabularyMilliseconds").value_or(0),
        .vocabularyCorrection =
            r.optionalEnum("vocabularyCorrection", vocabularyCorrectionOutcomeFromRawValue)
                .value_or(VocabularyCorrectionOutcome::off),
        .replacementApplied = r.optionalBool("replacementApplied").value_or(false),
        .grammarMilliseconds = r.optionalInt<std::int64_t>("grammarMilliseconds").value_or(0),
        .grammarModelID = r.optionalString("grammarModelID"),
        .correction = r.optionalEnum("correction", grammarCorrectionOutcomeFromRawValue)
                          .value_or(GrammarCorrectionOutcome::off),
        .wasManuallyEdited = r.optionalBool("wasManuallyEdited").value_or(false),
    });
}

JsonObjectWriter TranscriptRecord::encode() const {
    JsonObjectWriter w;
    w.put("id", id_)
        .put("text", text_)
        .putDate("createdAt", createdAt_)
        .put("qualityID", qualityID_)
        .put("durationMilliseconds", durationMilliseconds_)
        .put("transcriptionMilliseconds", transcriptionMilliseconds_)
        .put("wasAutoPasted", wasAutoPasted_)
        .putOptional("application", application_)
        .putOptional("language", language_)
        .putOptional("deviceName", deviceName_)
        .put("rawText", rawText_)
        .putOptional("formattedText", formattedText_)
        .put("vocabularyMilliseconds", vocabularyMilliseconds_)
        .put("vocabularyCorrection", rawValue(vocabularyCorrection_))
        .put("replacementApplied", replacementApplied_)
        .put("grammarMilliseconds", grammarMilliseconds_)
        .putOptional("grammarModelID", grammarModelID_)
        .put("correction", rawValue(correction_))
        .put("wasManuallyEdited", wasManuallyEdited_);
    return w;
}

} // namespace vell
