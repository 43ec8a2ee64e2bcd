// The whole-file reads and writes now live in base; the iOS tooling's
// includes still name this header.
#pragma once

#include "base/file_io.h"
