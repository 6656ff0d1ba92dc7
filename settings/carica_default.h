// The settings file, default.txt in the current directory.
#pragma once

namespace Form1 {

// Loads the pairs, drive, directory and omit fragments; every failure is told
// and loading goes on.
void Carica_Default();

} // namespace Form1
