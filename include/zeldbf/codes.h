// zeldbf: every code the library raises or returns, by name.
//
// Operations return 0 on success, a warning (below 1000: the operation went
// on) or an error code, and raise the code with its message into the
// Environment. The code tables of docs/formats.md give the messages and when each
// code occurs; the comment beside a constant is its message.
#pragma once

#include <cstdint>

namespace zel::codes {

// ---- the base operations' small codes ----------------------------------------------------------------
inline constexpr int16_t kNoKey = -1;                   // "No key node yet", "No previous key node yet",
                                                        // "No previous record key yet" (raised)
inline constexpr int16_t kMethodNotAvailable = 1;       // "Method not available" (raised)
inline constexpr int16_t kMdxNotCreated = 1;            // "MDX file could not be created" (raised)

// ---- warnings (the operation went on) ----------------------------------------------------
inline constexpr int16_t kNoChanges = 4;                // "No changes applied to database for definitions"
inline constexpr int16_t kVersionNotSupported = 4;      // "Version %d not supported, processing will continue."
inline constexpr int16_t kNoRecordsToIndex = 4;         // "No records to index"
inline constexpr int16_t kMemoMissing = 5;              // "Memo file (%s) could not be opened, ..."
inline constexpr int16_t kOpenedReadOnly = 6;           // "File (%s) cannot be written, opened read-only"
inline constexpr int16_t kRecordsMissing = 7;           // "Table (%s) holds %u of its %u records, ..."
inline constexpr int16_t kNameExists = 8;               // "DBF name already exists" (not raised)
inline constexpr int16_t kNoProductionIndex = 9;        // "Production index of %s not created (rc = %d), ..."
inline constexpr int16_t kProductionIndexMissing = 10;  // "Production index (%s) could not be used (%s), ..."

// ---- open, close, header -----------------------------------------------------------------
inline constexpr int16_t kNameTooLong = 1001;      // "File name too long (%zu characters, at most 255)"
inline constexpr int16_t kNotOpen = 1002;          // "Table not open"
inline constexpr int16_t kAlreadyOpen = 1003;      // "Table already open"
inline constexpr int16_t kReadOnly = 1004;         // "Table (%s) is open for reading only"
inline constexpr int16_t kFileNotFound = 1005;     // "File (%s) not found"
inline constexpr int16_t kOpenFailed = 1010;       // "Error will opening file %d"
inline constexpr int16_t kHeaderRead = 1020;       // "Unable to read header."
inline constexpr int16_t kNoRecordMemory = 1030;   // "Unable to allocate record memory"
inline constexpr int16_t kDescriptorRead = 1050;   // "Unable to read file rc = %3.3d"
inline constexpr int16_t kBadStructure = 1060;     // "Damaged table (%s): %s"
inline constexpr int16_t kPackRecovery = 1070;     // "Interrupted pack of %s cannot be completed (%d)"
inline constexpr int16_t kLockFailed = 1080;       // "Unable to lock file rc = %3.3d"

// ---- navigation and record editing -----------------------------------------------------------
inline constexpr int16_t kEndOfFile = 1100;            // "end of file"
inline constexpr int16_t kTopOfFile = 1150;            // "top of file"
inline constexpr int16_t kBadRecordNumber = 1200;      // "Invalid record number"
inline constexpr int16_t kBadRecordPosition = 1250;    // "invalid record position"
inline constexpr int16_t kNoCurrentRecord = 1260;      // Delete/Undelete: "invalid record position"
inline constexpr int16_t kFlagWrite = 1270;            // Delete/Undelete: " Unable to write file rc = %3.3d"
inline constexpr int16_t kRecordRead = 1800;           // "Unable to read file rc = %3.3d"
inline constexpr int16_t kDuplicateOnWrite = 1900;     // "Writing record would create duplicate key"
inline constexpr int16_t kRecordWriteFailed = 1950;    // " Unable to write file rc = %3.3d"
inline constexpr int16_t kReposition = 2000;           // "Unable to reposition file rc = %3.3d"
inline constexpr int16_t kDuplicateOnUpdate = 2100;    // "Updating record would create duplicate key"
inline constexpr int16_t kUpdateWriteFailed = 2110;    // " Unable to write file rc = %3.3d"
inline constexpr int16_t kEndMarkWrite = 2200;         // " Unable to write file rc = %3.3d"
inline constexpr int16_t kHeaderReread = 2310;         // "Unable to read header %d"
inline constexpr int16_t kHeaderWrite = 2410;          // "Unable to write record.  dos err = %d ."
inline constexpr int16_t kPackRecordWrite = 2510;      // " Unable to write file rc = %3.3d"
inline constexpr int16_t kPackFailed = 2520;           // "Pack failed (%s rc = %3.3d), table unchanged"
inline constexpr int16_t kPackIncomplete = 2530;       // "Pack of %s not completed (rc = %3.3d): ..."

// ---- indexes through the table -----------------------------------------------------------------
inline constexpr int16_t kNoActiveIndex = 1300;    // find without an active index
inline constexpr int16_t kKeyNotFound = 1310;      // "record not found"
inline constexpr int16_t kFindEndOfFile = 1320;    // "end of file"
inline constexpr int16_t kTagNotFound = 1400;      // "tag not found"
inline constexpr int16_t kNoMdxFile = 1410;        // add_tag: "No MDX file"

// ---- delimited text ------------------------------------------------------------------------------
inline constexpr int16_t kExportOpen = 1500;       // "Error will opening file %d"
inline constexpr int16_t kExportWrite = 1505;      // "Unable to write file %s rc = %3.3d"
inline constexpr int16_t kImportOpen = 1550;       // "Error will opening file %d"
inline constexpr int16_t kLinesRefused = 1560;     // "%ld of %ld lines of %s not appended"
inline constexpr int16_t kBadCsvHeader = 1565;     // "Unknown field %s in the header of %s", "Field %s named twice ..."
inline constexpr int16_t kImportRead = 1570;       // "Unable to read file %s rc = %3.3d"
inline constexpr int16_t kValueRefused = 1575;     // "Value of field %s refused: %s"
inline constexpr int16_t kUnmappableText = 1580;   // "Text cannot be stored in code page %d (field %s)", import lines
inline constexpr int16_t kBadUtf8 = 1585;          // "Text for field %s is not UTF-8"
inline constexpr int16_t kNotNullable = 1590;      // "Field %s cannot be null"
inline constexpr int16_t kNotAValue = 1595;        // "Value %s for field %s is no number"

// ---- sort and definition ---------------------------------------------------------------------------
inline constexpr int16_t kSortUnknownField = 1600;  // "Unknown field %s"
inline constexpr int16_t kSortNoMemory = 1610;      // "Not Enough Memory For Summarizing or Sorting"
inline constexpr int16_t kSortOpen = 1620;          // "Can't Open Output/Sort DBF File %d"
inline constexpr int16_t kDefinitionOpen = 1620;    // DBFdefined: "Error will opening file %d"
inline constexpr int16_t kMemoNotCreated = 1625;    // "Memo file (%s) could not be created rc = %3.3d"
inline constexpr int16_t kDefinitionWrite = 1626;   // "Unable to write new table %s rc = %3.3d"
inline constexpr int16_t kBesideExists = 1627;    // "File (%s) beside the new table exists already"
inline constexpr int16_t kSortWrite = 1630;         // "Can't Write To Sort DBF file"
inline constexpr int16_t kRecordWrite = 1635;       // "Unable To Write File"
inline constexpr int16_t kMemoCopy = 1640;          // "Can't copy memo file %s to %s rc = %3.3d"
inline constexpr int16_t kOwnFile = 1645;           // "Output (%s) is a file of the table being read"
inline constexpr int16_t kSqlScriptWrite = 1660;    // "Unable to write file %s rc = %3.3d"
inline constexpr int16_t kSqlite = 1665;            // "SQLite (%s): %s"
inline constexpr int16_t kNoSqlite = 1670;          // "SQLite export is not built in"
inline constexpr int16_t kSqlBadArgument = 1675;    // "Table name refused: %s", "Index (%s) refused: %s"
inline constexpr int16_t kFieldNameInUse = 1700;    // "Field name in use"
inline constexpr int16_t kNoField = 1705;           // "No field given"
inline constexpr int16_t kRecordSizeTooLarge = 1710;  // "Record size too large"
inline constexpr int16_t kRecordTooLong = 1720;     // "Record size too large (%ld bytes, at most 65535)"
inline constexpr int16_t kHeaderTooLong = 1725;     // "Too many fields (%ld, header length at most 65535)"
inline constexpr int16_t kNoColumns = 1730;         // "No fields in definition"
inline constexpr int16_t kUnknownColumn = 1750;     // "Unknown field" (not raised)
inline constexpr int16_t kUnknownFieldDefinition = 1770;  // "Unknown field"
// The C++ layer (zeldbf/cxx.hpp), thrown as zel::cxx::Error.
inline constexpr int16_t kNoSuchField = 1780;       // "No field %s in %s"
inline constexpr int16_t kWrongType = 1785;         // "Field %s (type %c) cannot be read as %s"
inline constexpr int16_t kCannotCreate = 1790;      // "Table (%s) not created: %s"
inline constexpr int16_t kBadFieldName = 3000;      // add_field: the name is not a field name (returned)

// ---- NDX indexes ---------------------------------------------------------------------------------
inline constexpr int16_t kUnknownKeyField = 5000;   // "Unknown field specified in key file open (%s)"
inline constexpr int16_t kNoKeyNode = 5010;         // "No key node yet"
inline constexpr int16_t kIndexSortMemory = 5020;   // "Not enough memory for index sorting"
inline constexpr int16_t kIndexRefused = 5030;      // "Index (%s) refused: %s"
inline constexpr int16_t kIndexOutOfStep = 5035;    // "Index (%s) may be out of step with its table: %s"
inline constexpr int16_t kIndexDamaged = 5040;      // "Index (%s) damaged at block %d: %s"
inline constexpr int16_t kIndexFull = 5050;         // "Index (%s) is full: block numbers end at 65535"
inline constexpr int16_t kIndexNoMemory = 5060;     // "Not enough memory for index nodes"
inline constexpr int16_t kIndexNotWritable = 5070;  // "Index (%s) cannot be kept in step: %s"
inline constexpr int16_t kIndexMarkerWrite = 5075;  // "Index marker (%s) could not be written rc = %3.3d"
inline constexpr int16_t kMemoKeyField = 5100;      // "Can't make memo field part of a key"
inline constexpr int16_t kLogicalKeyField = 5110;   // "Can't make logical field part of a key"
inline constexpr int16_t kFloatKeyField = 5120;     // "Can't make float field part of a key"
inline constexpr int16_t kUnknownKeyDefinition = 5130;  // "Unknown field specified in key file define"
inline constexpr int16_t kKeyTooShort = 5140;       // "Key length too short"
inline constexpr int16_t kKeyTooLong = 5150;        // "Key length too long"
inline constexpr int16_t kNdxCreate = 5160;         // "NDXFile Create failed"
inline constexpr int16_t kNdxOpen = 5400;           // "Dos open error %3.3d for file %s"
inline constexpr int16_t kNdxSystem = 5410;         // "system rc = %d"
inline constexpr int16_t kNdxAnchorWrite = 5430;    // "Dos write anchor error %3.3d for file %s"
inline constexpr int16_t kNdxNodeSeek = 5440;       // "Dos seek node error %3.3d for file %s"
inline constexpr int16_t kNdxNodeWrite = 5450;      // "Dos write node error %3.3d for file %s"

// ---- MDX files and tags ----------------------------------------------------------------------------
inline constexpr int16_t kBadTagName = 5200;        // "Invalid tag name"
inline constexpr int16_t kTagNameInUse = 5210;      // "Tag name already in use."
inline constexpr int16_t kTagMemoField = 5220;      // "Can't make memo field part of a key"
inline constexpr int16_t kTagLogicalField = 5230;   // "Can't make logical field part of a key"
inline constexpr int16_t kTagFloatField = 5240;     // "Can't make float field part of a key"
inline constexpr int16_t kTagUnknownField = 5250;   // "Unknown field specified in key file define(%s)"
inline constexpr int16_t kTagTableFull = 5260;      // "Tag table of %s is full (47 tags)"
inline constexpr int16_t kTagKeyTooLong = 5270;     // "Key length too long"
inline constexpr int16_t kTagUnknownKeyField = 5290;  // "Unknown field specified in key file open (%s)"
inline constexpr int16_t kTagNoNode = 5300;         // "Missing Node Indentifier"
inline constexpr int16_t kTagNextNoNode = 5310;     // "Missing Node Indentifier"
inline constexpr int16_t kTagNoPreviousEntry = 5320;  // "No previous record entry"
inline constexpr int16_t kTagNoPreviousNode = 5330;   // "No Previous Node"
inline constexpr int16_t kTagNoPreviousRecord = 5340;  // "No previous record number"
inline constexpr int16_t kMdxNodeSeek = 5500;       // "Dos seek node error %3.3d for mdx file"
inline constexpr int16_t kMdxNodeRead = 5500;       // drop_tag: "Dos read node error %3.3d for mdx file "
inline constexpr int16_t kMdxNodeWrite = 5510;      // "Dos write node error %3.3d for mdx file"
inline constexpr int16_t kMdxAnchorSeek = 5520;     // "Dos seek anchor error %3.3d for MDX"
inline constexpr int16_t kMdxAnchorWrite = 5530;    // "Dos write anchor error %3.3d for MDX"
inline constexpr int16_t kMdxRefused = 5540;        // "MDX file (%s) refused: %s"
inline constexpr int16_t kMdxName = 5550;           // "MDX file name for %s refused: %s"

// ---- memo files ----------------------------------------------------------------------------------
inline constexpr int16_t kMemoClose = 5600;         // "DBT tclose error %d"
inline constexpr int16_t kMemoWrite3 = 5610;        // "DBT twrite error %d" (dBASE III)
inline constexpr int16_t kNoMemoFile = 5620;        // "No memo file: memo not written"
inline constexpr int16_t kMemoPackFailed = 5630;    // "Memo of record %d cannot be read, ..." / "Memo pack failed (%d), ..."
inline constexpr int16_t kMemoPackCreate = 5700;    // dBASE IV packed memo file not created
inline constexpr int16_t kMemoPackWriteFirst = 5710;  // dBASE IV pack writes: 5710 to 5760
inline constexpr int16_t kMemoPackWriteLast = 5760;
// The steps of a pack write, as those of a memo write (kMemoChain to kMemoLinkWrite);
// the writes' message is "error while writing to memo file %2.2d".
inline constexpr int16_t kMemoPackChain = 5710;        // "error while writing to memo file, unexpected encounter"
inline constexpr int16_t kMemoPackRun = 5720;          // "error while writing to memo file, unexpected EOF"
inline constexpr int16_t kMemoPackMarkerWrite = 5730;  // the block's marker could not be written
inline constexpr int16_t kMemoPackLengthWrite = 5740;  // the text's length could not be written
inline constexpr int16_t kMemoPackTextWrite = 5750;    // the text could not be written
inline constexpr int16_t kMemoPackLinkWrite = 5760;    // the free chain's link could not be written
inline constexpr int16_t kMemoHeaderSeek = 5770;    // "dbt_iv topen bad seek %d"
inline constexpr int16_t kMemoHeaderRead = 5780;    // "dbt_iv topen bad read %d"
inline constexpr int16_t kMemoBlockSize = 5790;     // "dbt_iv topen bad block size %u"
inline constexpr int16_t kFptBadHeader = 5795;      // "fpt topen bad header (%s) %d"
inline constexpr int16_t kMemoChain = 5800;         // dBASE IV memo write refused: free chain unusable
inline constexpr int16_t kMemoRun = 5810;           // dBASE IV memo write refused: free run unusable
inline constexpr int16_t kMemoWriteFirst = 5820;    // dBASE IV memo writes: 5820 to 5850
inline constexpr int16_t kMemoWriteLast = 5850;
// The steps of a memo write: "error while writing to memo file %d".
inline constexpr int16_t kMemoMarkerWrite = 5820;   // the block's marker could not be written
inline constexpr int16_t kMemoLengthWrite = 5830;   // the text's length could not be written
inline constexpr int16_t kMemoTextWrite = 5840;     // the text could not be written
inline constexpr int16_t kMemoLinkWrite = 5850;     // the free chain's link could not be written
inline constexpr int16_t kTempName = 5900;          // "Cannot create unique temp filename"
inline constexpr int16_t kMemoPackBuild = 6000;     // dBASE IV packed memo file could not be built

}  // namespace zel::codes
