// Fuzz target for dBASE IV memo files: the input is the memo file of a
// small fixed table (see memo_fuzz.h); its length's parity chooses the
// memo length setting.
#include "memo_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::run_memo_case(data, size, true);
    return 0;
}
