// Where a run's mask took no file of the tree, what the tree holds instead:
// the most common other extension among the text files the walk met.
#pragma once

#include "files/listing.h"
#include "text/text.h"

#include <map>
#include <string>
#include <vector>

class MaskMisses {
public:
    // One directory's listing, by its host path; `taken` when the mask took
    // any of its files. Once one is taken, nothing more is kept.
    void Met(const std::string& host, const std::vector<ListedEntry>& entries, bool taken);
    // "the mask *.htm took no file here; 530 files are *.html", or empty
    // where the mask took a file or the walk met no text file by another
    // name. Reads the first bytes of the files met, by the most common
    // extension first, until no other can hold more.
    Text Told(const Text& mask) const;

private:
    bool taken_ = false;
    // By extension, upper-cased: as the first file bore it, and the host
    // paths of the files that bear it.
    struct Group {
        Text shown;
        std::vector<std::string> files;
    };
    std::map<Text, Group> byExtension_;
};
