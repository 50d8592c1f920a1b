// The one header an application includes: tables, fields and the frame.
#pragma once

#include "zeldbf/codes.h"
#include "zeldbf/field_types.h"
#include "zeldbf/fields.h"
#include "zeldbf/frame.h"
#include "zeldbf/codepage.h"
#include "zeldbf/index.h"
#include "zeldbf/lossless.h"
#include "zeldbf/cdx.h"
#include "zeldbf/sql.h"
#include "zeldbf/table.h"
#include "zeldbf/version.h"
