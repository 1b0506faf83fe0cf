// libFuzzer target over model texts: arbitrary bytes through parsing,
// translation, solving and compilation into a reactive circuit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nelvar::fuzz::run_model_text(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
