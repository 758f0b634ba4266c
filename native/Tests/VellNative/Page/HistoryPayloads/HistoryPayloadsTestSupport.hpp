#pragma once

#include "Base/JsonWriter.hpp"
#include "Store/TranscriptRecord.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vell::test {

// 300 records, record i made at minute i: texts cycle "Meeting notes about Café plans",
// "Grocery list", "ÉCOLE reminder"; applications cycle none, "  Editor  ", "Mail", "Terminal".
inline std::vector<TranscriptRecord> historyFixture(int count = 300) {
    static const char* const texts[] = {"Meeting notes about Café plans", "Grocery list", "ÉCOLE reminder"};
    static const std::optional<std::string> applications[] = {std::nullopt, "  Editor  ", "Mail", "Terminal"};
    std::vector<TranscriptRecord> records;
    for (int i = 0; i < count; ++i) {
        TranscriptRecord::Fields fields;
        fields.id = Uuid::random();
        fields.text = std::string(texts[i % 3]) + " " + std::to_string(i);
        fields.createdAt = 700'000'000.0 + i * 60.0;
        fields.qualityID = "parakeet-tdt-0.6b-v2";
        fields.application = applications[i % 4];
        records.emplace_back(std::move(fields));
    }
    return records;
}

// The history file as the store writes it: an array of encoded records.
inline void writeHistoryFile(const std::filesystem::path& folder,
                             const std::vector<TranscriptRecord>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const TranscriptRecord& record : records)
        array.push_back(record.encode().value());
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "history.json", std::ios::binary) << writeJson(array);
}

// Which fixture record (its minute) a payload row is.
inline int fixtureIndex(const nlohmann::json& row) {
    const std::string text = row.at("transcript").get<std::string>();
    return std::stoi(text.substr(text.rfind(' ') + 1));
}

} // namespace vell::test
