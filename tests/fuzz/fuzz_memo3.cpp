// Fuzz target for dBASE III memo files: the input is the memo file of a
// small fixed table (see memo_fuzz.h).
#include "memo_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::run_memo_case(data, size, false);
    return 0;
}
