// A fault hook of the file layer for the suites that fail one call on
// purpose: the n-th write (or the n-th call of any kind) fails with EIO.
#pragma once

#include <cerrno>

#include "io/file.h"

namespace testutil {

// Counts the calls it sees, the writes only or (writes_only false) every
// call, and fails the one numbered `fail_at`, counting from 0; with fail_at
// -1 it only counts. Installed with io::set_fault_hook(FailNth::hook, &it).
struct FailNth {
    long fail_at = -1;
    bool writes_only = true;
    long calls = 0;

    static zel::io::Fault hook(zel::io::Op op, void* context) {
        auto* self = static_cast<FailNth*>(context);
        zel::io::Fault fault;
        if (self->writes_only && op != zel::io::Op::write) return fault;
        if (self->calls++ == self->fail_at) fault.error = EIO;
        return fault;
    }
};

}  // namespace testutil
