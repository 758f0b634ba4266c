/*
 * Holds the fixed catalogs of two speech-model packs and answers lookups and on-disk checks
 * against them. A private table type lists path, byte size, digest and origin for each file, and
 * one builder turns such a table into catalog entries by composing the download address from the
 * hub's host name, a repository and a pinned revision. The catalogs are built together on first
 * use and afterwards only read. Lookup by profile goes through that shared map, and verification
 * goes through lookup, so an unknown profile fails in the same way for both.
 */
#include "Models/PinnedWhisper.hpp"

#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedModelError.hpp"

namespace vell::PinnedWhisper {

namespace {

// This revision is part of the address of every `model` entry in both packs. The sizes and digests
// in the tables belong to the files at this revision, so changing it means renewing those values
// for each `model` entry in the same step; otherwise downloads would no longer match their pins.
constexpr std::string_view conversionRevision = "0f63a7800b00dd0226abd051b906c246e1907482";

// Selects the repository an entry is fetched from. The enumeration is unscoped so that the tables
// below can write plain `model` and `tokenizer`.
enum Source { model, tokenizer };

// One table row. The pointers refer to string literals, which live as long as the program, so rows
// can be copied freely.
struct Entry {
    // Relative and with forward slashes, because the same text is appended to the download address
    // and stored as the file's path in the catalog.
    const char* path;
    // Exact size in bytes. 64 bits leave room for sums over a pack: the turbo pack's largest file
    // alone has 1273974400 bytes.
    std::int64_t size;
    // Digest as 64 lower-case hexadecimal digits, which is 32 bytes.
    const char* sha256;
    // Has to agree with where the file is published. With the wrong value the address would
    // combine the path with the other repository and revision.
    Source source;
};

// `folder`: the pack's folder in the conversion repository; `tokenizerRepository`: the
// original model's repository and revision that publish its tokenizer and configuration.
std::vector<PinnedModelFile> pack(std::string_view folder, std::string_view tokenizerRepository,
                                  std::initializer_list<Entry> entries) {
    // The hub's names are compile-time constants here, so the addresses do not depend on settings
    // made at run time.
    constexpr ModelHubConfiguration hub = ModelHubConfiguration::builtIn();
    // Ends in a slash, so the repository parts that follow must not begin with one.
    const std::string host = "https://" + std::string(hub.hubHost) + "/";
    std::vector<PinnedModelFile> result;
    // One result per row, in row order. That order carries through to the catalog and to verify().
    result.reserve(entries.size());
    for (const Entry& entry : entries) {
        // A `model` address is host, conversion repository, "/resolve/", revision, folder and
        // path, so the small pack's "config.json" would wrongly gain a folder if it were marked
        // `model`. As a `tokenizer` entry it becomes host +
        // "openai/whisper-small/resolve/973afd24965f72e36ca33b3055d56a652f456b4d" +
        // "/config.json"; `tokenizerRepository` therefore already contains "/resolve/" and the
        // revision, without a slash at the end.
        std::string url = entry.source == model ? host + std::string(hub.whisperRepository) + "/resolve/" +
                                                      std::string(conversionRevision) + "/" +
                                                      std::string(folder) + "/" + entry.path
                                                : host + std::string(tokenizerRepository) + "/" + entry.path;
        // The stored path leaves out `folder`, which occurs only in the address.
        // "AudioEncoder.mlmodelc/model.mil" thus has the same relative path in both packs, and two
        // packs need separate root folders to exist side by side.
        result.push_back(PinnedModelFile{entry.path, entry.size, entry.sha256, std::move(url)});
    }
    return result;
}

} // namespace

// Builds both catalogs in one go. The turbo pack takes its tokenizer and configuration files from
// the large-v3 repository, so its folder name and tokenizer repository differ on purpose in the
// two arguments of pack().
const std::map<std::string, std::vector<PinnedModelFile>>& packs() {
    // A function-local static is initialised once, on the first call, even when several threads
    // arrive together. Being const afterwards, it can be read from different threads without a
    // lock.
    static const std::map<std::string, std::vector<PinnedModelFile>> all{
        {"whisper-small",
         pack("openai_whisper-small", "openai/whisper-small/resolve/973afd24965f72e36ca33b3055d56a652f456b4d",
              {
                  {"AudioEncoder.mlmodelc/analytics/coremldata.bin", 243,
                   "211457b92a0ced67bb8625efe39799a0030c4fc71eb87d7284ea81043caccde7", model},
                  {"AudioEncoder.mlmodelc/coremldata.bin", 347,
                   "d68f152b6573ac55203a3dc8383730e6ecde685c7d2a88815b89820c88e35371", model},
                  {"AudioEncoder.mlmodelc/metadata.json", 1868,
                   "520e147851258b231299c5a13b0b6d7b973572445706af1ca1dfc6276ff42e77", model},
                  {"AudioEncoder.mlmodelc/model.mil", 1636668,
                   "760173a125b9fadb2f3fac45e1504781c081d619744bffb476eab06ae20a6972", model},
                  {"AudioEncoder.mlmodelc/model.mlmodel", 155271,
                   "68ca04660b8b050c68ca54c27d97c47e4133bc591422cb7009de8922d56fb8c9", model},
                  {"AudioEncoder.mlmodelc/weights/weight.bin", 176323456,
                   "fe35cef2c9406993a635639b16f373f6debb0215ac115b7bf93fa03c8e10310b", model},
                  {"MelSpectrogram.mlmodelc/analytics/coremldata.bin", 243,
                   "7f77e6457285248f99cd7aa3fd4cc2efbb17733e63e7023ac53abe1f95785d07", model},
                  {"MelSpectrogram.mlmodelc/coremldata.bin", 328,
                   "dabdc5aa69f6ef4d97dc9499f5c30514e00e96b53b750b33a5a6471363c71662", model},
                  {"MelSpectrogram.mlmodelc/metadata.json", 1848,
                   "66a60d0babfcae566910a6d699471efde002d92205a7d349e16989ca4d6729d3", model},
                  {"MelSpectrogram.mlmodelc/model.mil", 10176,
                   "b8063d8e57c113472ac7c2d248e44383568a018978a753c1884ac406b997a374", model},
                  {"MelSpectrogram.mlmodelc/weights/weight.bin", 354080,
                   "267017e533b5f542d195fd9a775f2ba649075128283ce8e86c63a2ec20de5b07", model},
                  {"TextDecoder.mlmodelc/analytics/coremldata.bin", 243,
                   "39c0d6d55353bc61ef8071081bb958dd1ab7b0b7f2a3338a797f1a64211e084c", model},
                  {"TextDecoder.mlmodelc/coremldata.bin", 633,
                   "b2ccd0b8920701386ab9554f7db47b43e55ee07863280ee5d829d5272839adc2", model},
                  {"TextDecoder.mlmodelc/metadata.json", 4757,
                   "33870a8d1694071f75dfa29314d290e10a2bd693de7268f9419b381056677fc2", model},
                  {"TextDecoder.mlmodelc/model.mil", 392094,
                   "ebecbd1b3b0350c63541488217811c3f2a75ac72b178b4cfb357f4c300873bd0", model},
                  {"TextDecoder.mlmodelc/model.mlmodel", 313629,
                   "7ea861c6dfdd866ed0f2e7fe0c3df7459daa44481cb25236e03698dd6d259391", model},
                  {"TextDecoder.mlmodelc/weights/weight.bin", 307287346,
                   "bfea8044a8f38e8d33f56585b1e75ce023d3845e2a945e20480bd7e16558016e", model},
                  {"config.json", 1967, "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4",
                   tokenizer},
                  {"tokenizer.json", 2480466,
                   "27fc476bfe7f17299480be2273fc0608e4d5a99aba2ab5dec5374b4482d1a566", tokenizer},
                  {"tokenizer_config.json", 282683,
                   "2a4c4281cf9f51ac6ccc406fdc711a087afe6530f671fa7b80953edc498275ce", tokenizer},
              })},
        {"whisper-large-v3-turbo",
         pack("openai_whisper-large-v3-v20240930_turbo",
              "openai/whisper-large-v3/resolve/06f233fe06e710322aca913c1bc4249a0d71fce1",
              {
                  {"AudioEncoder.mlmodelc/analytics/coremldata.bin", 243,
                   "b58d36a7f4a729570b46b424ed8d847baefa07580e6cb9d47773ae738f8b845a", model},
                  {"AudioEncoder.mlmodelc/coremldata.bin", 348,
                   "ffa9eb76e8e9d9be75a4d527e5249e61d67fd43081c5aa110fd24efa6c8c5ea3", model},
                  {"AudioEncoder.mlmodelc/metadata.json", 1824,
                   "3f8920fecd553c40dfc978e1b2664cefbac80d97937c2c160e079b37cfa95e13", model},
                  {"AudioEncoder.mlmodelc/model.mil", 7175750,
                   "9aac7799f12bc5fc414cb0bd6b60536d4fb7723d8bb0d879e3c0ceb220b224aa", model},
                  {"AudioEncoder.mlmodelc/model.mlmodel", 441653,
                   "c5eb570c19871d7b0c59e0a84718cc9c8cde77a94273886de87e866961262e2c", model},
                  {"AudioEncoder.mlmodelc/weights/weight.bin", 1273974400,
                   "98daf651a919978e28fe185daf55ce2f70085a8e59fa07fe8a4d08c87d368ae4", model},
                  {"MelSpectrogram.mlmodelc/analytics/coremldata.bin", 243,
                   "c5be419f8622083ac7046306400643539f0e7577c843448c36defc090d41e7ce", model},
                  {"MelSpectrogram.mlmodelc/coremldata.bin", 329,
                   "98efa1e351b759e078c4044668926d32bee886caf7596ae897e08e21da45565a", model},
                  {"MelSpectrogram.mlmodelc/metadata.json", 1850,
                   "2bc552e09a6f124d9e6c178dd1a6979e010206acb26308b2224887c9dcbeb35f", model},
                  {"MelSpectrogram.mlmodelc/model.mil", 10143,
                   "c270b95b5f81d7f7d0b8a3e8f991d4e5812a37cad29349868a35b91f3a6a4463", model},
                  {"MelSpectrogram.mlmodelc/weights/weight.bin", 373376,
                   "009d9fb8f6b589accfa08cebf1c712ef07c3405229ce3cfb3a57ee033c9d8a49", model},
                  {"TextDecoder.mlmodelc/analytics/coremldata.bin", 243,
                   "47703aed03fbfa5128e118cfe6519024006f953a53e921d66003f1412c27996c", model},
                  {"TextDecoder.mlmodelc/coremldata.bin", 633,
                   "605dad4099a82cf2c7afe93e6d8e322f1c16d4160ab27bd017ec2517b81c1bdd", model},
                  {"TextDecoder.mlmodelc/metadata.json", 4756,
                   "de6afb1e8fa1d01568b8d96283ca17af19f6124f151d0fdbdbd5917edc7b4836", model},
                  {"TextDecoder.mlmodelc/model.mil", 132680,
                   "1a1c2ec962fc7c9d2de9e2e4cf2d3827c8671f86a918b5698c00bf62c322ed3f", model},
                  {"TextDecoder.mlmodelc/model.mlmodel", 113164,
                   "03b79e4355e814c56239ea809e5d8f6432d70d74256bc9d70c27184fe9fcec48", model},
                  {"TextDecoder.mlmodelc/weights/weight.bin", 343933748,
                   "47b2703aa37448e09cf2f06e45984fabd5ded4c34ba3400cec38a5294af39dc1", model},
                  {"config.json", 1272, "ad0e8d1e46f4d01f7861a21509e5d0f977d6cc1f367a370603c92541d819807b",
                   tokenizer},
                  {"tokenizer.json", 2480617,
                   "6d8cbd7cd0d8d5815e478dac67b85a26bbe77c1f5e0c6d76d1ce2abc0e5f21ca", tokenizer},
                  {"tokenizer_config.json", 282843,
                   "844b642c73a91359722f47b35705f7174686df33d252695d8572cf9ac03a6389", tokenizer},
              })},
    };
    // The reference stays valid until the program's static objects are destroyed, so callers need
    // no copy.
    return all;
}

// Finds the pack without building or copying anything beyond the first call's initialisation. The
// key is case-sensitive: "whisper-small" is found, "Whisper-Small" throws.
const std::vector<PinnedModelFile>& files(const std::string& profileID) {
    const auto& all = packs();
    const auto found = all.find(profileID);
    // Throwing instead of returning an empty list matters to verify(), whose loop would otherwise
    // run zero times and report success for a profile that does not exist.
    if (found == all.end()) throw PinnedModelError::invalidResponse();
    // Refers into the static map, whose elements never move, so the result may be kept.
    return found->second;
}

// Succeeds only by returning normally. An exception from one file leaves the loop at once, and the
// files after it in the table stay unchecked.
void verify(const std::string& profileID, const std::filesystem::path& root, std::stop_token token) {
    // files() is evaluated once, before the first iteration, so an unknown profile throws before
    // `root` is touched. `token` is handed to each file's check; the loop itself does not look at
    // it.
    for (const PinnedModelFile& file : files(profileID))
        file.verify(root, token);
}

} // namespace vell::PinnedWhisper
