#pragma once

#include "MILProgram.hpp"
#include "MLOperation.hpp"
#include "MLTensor.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One compiled model folder (model.mil, weights/weight.bin, metadata.json), loaded for running on
// the CPU. Loading parses the program, checks that every operation it uses is implemented (naming
// all that are not), reads and checks every constant, and cross-checks the signature with
// metadata.json. The loaded model is immutable: any number of threads may call predict() at once,
// each run holding its own intermediate values and freeing each one after its last use.
class CoreMLModel {
  public:
    // Loads a compiled model folder. Throws CoreMLProgramError.
    static std::shared_ptr<const CoreMLModel> load(const std::filesystem::path& folder);
    // Loads program text whose weight paths resolve inside `folder`; metadata is not read.
    static std::shared_ptr<const CoreMLModel> fromProgram(std::string_view text,
                                                          const std::filesystem::path& folder,
                                                          std::string_view function = "main");

    const std::vector<MILNamedType>& inputs() const { return function_.inputs; }
    const std::vector<MILNamedType>& outputs() const { return outputTypes_; }
    // The program's operations as written, for callers that learn sizes from its constants.
    const std::vector<MILOperation>& operations() const { return function_.operations; }
    // Bytes of constants held in memory.
    size_t constantBytes() const { return constantBytes_; }

    // Runs the program. Every declared input must be given once, with its type and a shape it
    // admits; fp16 inputs are rounded to half precision (a copy is made only when that changes
    // them: inputs are read in place and must not change during the call). Returns the declared
    // outputs by name.
    // Throws CoreMLProgramError(invalidRun), or CancellationError when `stop` is requested.
    std::map<std::string, MLTensor> predict(const std::map<std::string, MLTensor>& inputs,
                                            std::stop_token stop = {}) const;

    // Values computed once from inputs that stay the same across runs (an encoder's output fed to
    // every decoder step): every operation that reads nothing but constants and these inputs runs
    // once, in bind(), and its results serve each predict() given them. Immutable; shareable.
    class BoundInputs {
      public:
        const std::vector<std::string>& names() const { return names_; }

      private:
        friend class CoreMLModel;
        const CoreMLModel* model_ = nullptr;
        std::vector<std::string> names_;
        std::vector<MLValue> values_; // by slot; empty where not fixed or not needed later
        std::vector<bool> done_;      // by step: already run in bind()
    };

    // Runs the operations that depend only on constants and `fixed` (each a declared input, given
    // as predict() takes it). Throws as predict() does.
    std::shared_ptr<const BoundInputs> bind(const std::map<std::string, MLTensor>& fixed,
                                            std::stop_token stop = {}) const;
    // predict() with the bound inputs taken from `bound`; `inputs` gives every other declared input.
    std::map<std::string, MLTensor> predict(const std::map<std::string, MLTensor>& inputs,
                                            const BoundInputs& bound, std::stop_token stop = {}) const;

  private:
    struct Step {
        const MILOperation* operation = nullptr;
        const MLOpFunction* function = nullptr;
        std::vector<std::vector<size_t>> argumentSlots;
        std::vector<size_t> outputSlots;
        std::vector<size_t> releaseAfter;
    };

    CoreMLModel() = default;
    void build(MILProgram program, const std::filesystem::path& folder, std::string_view functionName);
    // Checks and stores the given inputs in `slots`; `expected` names the inputs to take. With
    // `borrow`, inputs that need no rounding are referred to, not copied: the slots must not
    // outlive `inputs`.
    void placeInputs(const std::map<std::string, MLTensor>& inputs, const std::vector<std::string>& expected,
                     bool borrow, std::vector<MLValue>& slots) const;
    // Runs `step` over values read from constants, `fixed` (may be null) and `slots`.
    void runStep(const Step& step, const std::vector<MLValue>* fixed, std::vector<MLValue>& slots) const;

    MILFunction function_;
    std::vector<MILNamedType> outputTypes_;
    std::vector<MLValue> constants_; // by slot; empty for computed slots
    std::vector<size_t> inputSlots_;
    std::vector<size_t> outputSlots_;
    std::vector<Step> steps_;
    size_t slotCount_ = 0;
    size_t constantBytes_ = 0;
};

} // namespace vell
