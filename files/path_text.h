// Windows paths as texts: the two spellings that every layer tests, written
// once so that the drive table, the controls and the run agree on them.
#pragma once

#include "text/text.h"

// True when the path begins with a drive letter and its colon ("c:", "C:\a").
inline bool StartsWithDrive(TextView path)
{
    return path.size() >= 2 && path[1] == u':'
        && ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
}

// The path with one backslash at its end: one already there stays alone.
inline Text WithSlash(const Text& path)
{
    return (!path.empty() && path.back() == u'\\') ? path : path + u'\\';
}
