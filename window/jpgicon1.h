// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "framework/EngineTypes.h"

// The logo, read from the program's resources the first time a call finds it and kept for the
// rest of the run; empty while the resources have none. Passes on the resource manager's errors.
fw::PicturePtr jpgicon1();
