// How long the rest of a run will take, told from its rate so far.
#pragma once

#include "text/text.h"

#include <cstdint>

// "about 20 s left", "about 4 min left", "about 1 h 5 min left"; empty while
// the run has done too little to tell.
Text TimeLeftText(std::int64_t done, std::int64_t found, double seconds);
