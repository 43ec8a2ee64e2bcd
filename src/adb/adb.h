// The Android bridge in one include: runners, readiness wait, device
// operations, the iptables chain and the shell-safety helpers.
#pragma once

#include "adb/find.h"
#include "adb/iptables.h"
#include "adb/operations.h"
#include "adb/parsers.h"
#include "adb/readiness.h"
#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "adb/timings.h"
