/*
 * Supplies the download address and the file table of one speech model, and checks an installed
 * copy against that table. Rows hold a path below the model root, an exact byte count and a
 * SHA-256 digest, so a download has to combine the path with the base address. Address and table
 * are each built on first use and handed out by reference, and verify walks the same table.
 */
#include "Models/PinnedParakeetV2.hpp"

#include "Base/ModelHubConfiguration.hpp"

namespace vell::PinnedParakeetV2 {

const std::string& baseURL() {
    // A local static is initialised once, even when several threads arrive together, and the
    // returned reference stays valid while the program runs normally.
    static const std::string url = [] {
        constexpr ModelHubConfiguration hub = ModelHubConfiguration::builtIn();
        // The revision is part of the address, so changing it means bringing the table below in
        // line with the files published there. The result has no trailing separator; "config.json"
        // is reached as ".../resolve/<revision>/config.json".
        return "https://" + std::string(hub.hubHost) + "/" + std::string(hub.parakeetAccount) +
               "/parakeet-tdt-0.6b-v2-coreml/resolve/" + std::string(revision);
    }();
    return url;
}

const std::vector<PinnedModelFile>& files() {
    // The sizes add up to totalBytes, 464,413,250, so a changed row needs that constant changed
    // too. Size alone does not identify a file: the four analytics files are all 243 bytes long
    // and differ only in their digests. Rows omit the last field, which leaves downloadURL empty.
    static const std::vector<PinnedModelFile> list{
        {"Decoder.mlmodelc/analytics/coremldata.bin", 243,
         "46de1a6fe2e49d19a2125bc91acf020df7f2aea84ba821532aade8427a440b05"},
        {"Decoder.mlmodelc/coremldata.bin", 554,
         "d200ca07694a347f6d02a3886a062ae839831e094e443222f2e48a14945966a8"},
        {"Decoder.mlmodelc/metadata.json", 3427,
         "90a279b822496316458febc0ce761ab05954fadd9d66aa97bea077a35fc8f2b2"},
        {"Decoder.mlmodelc/model.mil", 13106,
         "7b95a5a6b672c652000348a67b6d4d92bb8e176b978c6666fe73c28a4d7ec579"},
        {"Decoder.mlmodelc/weights/weight.bin", 14429952,
         "27d26890221d82322c1092fd99d7b40578e435d5cf4b83c887c42603caf97aba"},
        {"Encoder.mlmodelc/analytics/coremldata.bin", 243,
         "42e638870d73f26b332918a3496ce36793fbb413a81cbd3d16ba01328637a105"},
        {"Encoder.mlmodelc/coremldata.bin", 485,
         "4def7aa848599ad0e17a8b9a982edcdbf33cf92e1f4b798de32e2ca0bc74b030"},
        {"Encoder.mlmodelc/metadata.json", 2926,
         "58222fbc48c13c49d9715567803cd50cb9c23e4360462e0f8ffcea59a2c73c63"},
        {"Encoder.mlmodelc/model.mil", 959769,
         "ed7b19156ca29fa7dfd6891deb9fda4b0e8893f68597c985d135736546a43808"},
        {"Encoder.mlmodelc/weights/weight.bin", 445187200,
         "4adc7ad44f9d05e1bffeb2b06d3bb02861a5c7602dff63a6b494aed3bf8a6c3e"},
        {"JointDecision.mlmodelc/analytics/coremldata.bin", 243,
         "f1183ba213bb94a918c8d2cad19ab045320618f97f6ca662245b3936d7b090f7"},
        {"JointDecision.mlmodelc/coremldata.bin", 534,
         "e2c6752f1c8cf2d3f6f26ec93195c9bfa759ad59edf9f806696a138154f96f11"},
        {"JointDecision.mlmodelc/metadata.json", 2936,
         "ba8d309417b9acd4a175fdb15687de6a941db2f5b06666a60e7cf3cc8e2d3c3c"},
        {"JointDecision.mlmodelc/model.mil", 9722,
         "93bf82042235127cb81ab537dcae47a1c2e7e242ce4ffdaf772981b45eedc4f0"},
        {"JointDecision.mlmodelc/weights/weight.bin", 3453388,
         "ca22a65903a05e64137677da608077578a8606090a598abf4875fa6199aaa19d"},
        {"Preprocessor.mlmodelc/analytics/coremldata.bin", 243,
         "03ab3c1327a054c54c07a40325db967ec574f2c91dcc8192bfa44aa561bcf2d8"},
        {"Preprocessor.mlmodelc/coremldata.bin", 494,
         "d88ea1fc349459c9e100d6a96688c5b29a1f0d865f544be103001724b986b6d6"},
        {"Preprocessor.mlmodelc/metadata.json", 2974,
         "fb16c581ff5e1b962e7cb2181ed892cd32f9f84c12b6e80ff3e089f28e35bcbb"},
        {"Preprocessor.mlmodelc/model.mil", 27166,
         "3e06d16fd061294c8a75be68c43a3b1ed1f593d4a9c35249e9cdbccadc59721e"},
        {"Preprocessor.mlmodelc/weights/weight.bin", 298880,
         "a5f7df6c7f47147ae9486fe18cc7792f9a44d093ec3c6a11e91ef2dc363c48dc"},
        {"config.json", 3, "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356"},
        {"parakeet_vocab.json", 18762, "57019fe3c745772ca83a1b048a4bb951cd51329504ea33d4d83316b96e279a97"},
    };
    return list;
}

void verify(const std::filesystem::path& root, std::stop_token token) {
    // The token is checked before each chunk is hashed, so cancelling need not wait for a whole
    // file: the encoder weights, 445,187,200 bytes, are read in 425 chunks. Files under the root
    // that the table does not list are not looked at.
    for (const PinnedModelFile& file : files())
        file.verify(root, token);
}

} // namespace vell::PinnedParakeetV2
