// Codes of the table operations that go beyond the base operations' set: refusals of
// damaged files and of operations on a table that is not open. They are
// named, beside every other code, in the public header.
#pragma once

#include "zeldbf/codes.h"

// Message texts that several operations raise, kept here beside the codes
// they go with (literals, so that each raise site's arguments are checked
// against them as printf formats).
//
// A file an operation opens or creates could not be: codes::kOpenFailed,
// kExportOpen, kImportOpen and kDefinitionOpen, with errno.
#define ZEL_OPEN_FAILED_TEXT "Error will opening file %d"
