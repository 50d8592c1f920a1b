// Codes of the table operations that go beyond the classic set: refusals of
// damaged files and of operations on a table that is not open. They are
// named, beside every other code, in the public header.
#pragma once

#include "zeldbf/codes.h"
