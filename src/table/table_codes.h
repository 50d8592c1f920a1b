// Codes of the table operations that go beyond the classic set: refusals of
// damaged files and of operations on a table that is not open.
#pragma once

#include <cstdint>

namespace zel::codes {

constexpr int16_t kNameTooLong = 1001;      // "File name too long (%zu characters, at most 255)"
constexpr int16_t kNotOpen = 1002;          // "Table not open"
constexpr int16_t kAlreadyOpen = 1003;      // "Table already open"
constexpr int16_t kMemoMissing = 5;         // warning: memo file could not be opened
constexpr int16_t kOpenedReadOnly = 6;      // warning: "File (%s) cannot be written, opened read-only"
constexpr int16_t kRecordsMissing = 7;      // warning: "Table (%s) holds %u of its %u records, ..."
constexpr int16_t kReadOnly = 1004;         // "Table (%s) is open for reading only"
constexpr int16_t kPackRecovery = 1070;     // "Interrupted pack of %s cannot be completed (%d)"
constexpr int16_t kLockFailed = 1080;       // "Unable to lock file rc = %3.3d"
constexpr int16_t kPackIncomplete = 2530;  // "Pack of %s not completed (rc = %3.3d): the next Open completes it"
constexpr int16_t kPackFailed = 2520;       // Pack: "Pack failed (%s rc = %3.3d), table unchanged"
constexpr int16_t kBadStructure = 1060;     // "Damaged table (%s): %s"
constexpr int16_t kNoCurrentRecord = 1260;  // Delete/Undelete: "invalid record position"
constexpr int16_t kFlagWrite = 1270;        // Delete/Undelete: " Unable to write file rc = %3.3d"

}  // namespace zel::codes
