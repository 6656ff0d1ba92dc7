// One copy of the program at a time.
#pragma once

// Takes the lock that one running copy holds on drive c: (its home) for as
// long as it runs; false when another copy holds it.
bool LockProgramInstance();
