// zeldbf: the index steps of the record operations.
#include "zeldbf/table.h"

namespace zel {

int16_t zeldbf::index_after_goto(Environment*) { return 0; }
int16_t zeldbf::index_after_read(Environment*) { return 0; }
int16_t zeldbf::index_before_write(Environment*, bool) { return 0; }
int16_t zeldbf::index_after_write(Environment*, bool) { return 0; }
int16_t zeldbf::index_after_pack(Environment*) { return 0; }
void zeldbf::index_close(Environment*) {}
int16_t zeldbf::index_step(Environment*, int, int32_t*) { return 1; }

}  // namespace zel
