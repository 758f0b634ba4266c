#!/bin/sh
# Stands in for a desktop's sound settings: records how it was started.
printf '%s\n' "$0" "$@" > "$FAKE_SOUND_SETTINGS_RECORD.partial"
/bin/mv "$FAKE_SOUND_SETTINGS_RECORD.partial" "$FAKE_SOUND_SETTINGS_RECORD"
