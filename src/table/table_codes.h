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
// The table file (or its memo file) could not be locked: codes::kLockFailed,
// with errno.
#define ZEL_LOCK_FAILED_TEXT "Unable to lock file rc = %3.3d"
// A record or the descriptor area could not be read: codes::kRecordRead and
// kDescriptorRead, with errno (0 at the end of the file).
#define ZEL_READ_FAILED_TEXT "Unable to read file rc = %3.3d"
// An output named one of the table's own files: kOwnFile, with the path.
#define ZEL_OWN_OUTPUT_TEXT "Output (%s) is a file of the table being read"
