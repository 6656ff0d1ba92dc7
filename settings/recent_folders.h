// The folders the user went to last, newest first, kept from one start to
// the next in $XDG_STATE_HOME/tessaline/recent-folders: a host path a line.
#pragma once

#include "text/text.h"

#include <cstddef>
#include <string>
#include <vector>

constexpr std::size_t RecentFoldersKept = 10;

// $XDG_STATE_HOME/tessaline/recent-folders, $HOME/.local/state/... when it
// is unset or not absolute.
std::string RecentFoldersFile();

struct RecentFolders {
    std::vector<std::string> folders; // host paths, newest first
    // What is wrong with the file, empty when nothing is: a damaged file
    // gives no folders.
    Text damage;
};

// No folders and no damage when there is no such file.
RecentFolders ReadRecentFolders(const std::string& host);

// `folders` with `folder` first and only there, cut to RecentFoldersKept.
std::vector<std::string> WithRecentFolder(
    std::vector<std::string> folders, const std::string& folder);

// Replaces the file in one step by itself (the directories above it made,
// 0700); a failure raises and leaves it as it was.
void SaveRecentFolders(const std::string& host, const std::vector<std::string>& folders);
