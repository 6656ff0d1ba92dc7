/*
 * Gathers, directory by directory, the files a run's mask passed over, grouped by extension, and
 * turns them into one sentence naming the commonest extension among those that hold text. Met only
 * sorts names and opens nothing; the reading waits for Told, which comes after the walk. One
 * directory with a taken file ends the gathering for good and leaves Told with nothing to say.
 */
#include "batch/mask_hint.h"

#include "text/encoding.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Whether the file holds text as a run would take it: what cannot be
// opened or read is not counted.
bool IsTextFile(const std::string& host)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOFOLLOW
    // makes it fail where the name itself is a symbolic link.
    const int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string bytes(BinaryReach, '\0');
    std::size_t got = 0;
    bool readable = true;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            readable = false;
            break;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    close(fd);
    // A file shorter than the buffer would otherwise be judged with the zero bytes left from
    // filling it.
    bytes.resize(got);
    return readable && !IsBinary(bytes);
}

Text LowerAscii(Text text)
{
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return text;
}

} // namespace

void MaskMisses::Met(const std::string& host, const std::vector<ListedEntry>& entries, bool taken)
{
    if (taken_)
        return;
    if (taken) {
        taken_ = true;
        byExtension_.clear();
        return;
    }
    // What a mask can take: plain files that are neither hidden nor system.
    const std::int32_t special = Attr::Hidden | Attr::System | Attr::Directory;
    for (const ListedEntry& e : entries) {
        if ((e.attributes & special) != 0)
            continue;
        const std::size_t dot = e.name.rfind(u'.');
        if (dot == Text::npos || dot + 1 == e.name.size())
            continue;
        const Text extension = e.name.substr(dot + 1);
        // The upper-cased key puts a.HTM and b.htm in one group.
        Group& group = byExtension_[UpperText(extension)];
        if (group.files.empty())
            group.shown = LowerAscii(extension);
        group.files.push_back(host + "/" + ToUtf8(e.name));
    }
}

Text MaskMisses::Told(const Text& mask) const
{
    if (taken_ || mask.empty() || byExtension_.empty())
        return Text();
    std::vector<std::pair<Text, const std::vector<std::string>*>> order;
    for (const auto& [extension, group] : byExtension_)
        order.push_back({ group.shown, &group.files });
    // The most files first; among as many, by name, so that the same tree
    // always tells the same.
    std::stable_sort(order.begin(), order.end(),
        [](const auto& a, const auto& b) { return a.second->size() > b.second->size(); });
    Text best;
    std::size_t bestCount = 0;
    for (const auto& [extension, files] : order) {
        // A group's size bounds its text files. With 10 files of which 3 are text, then 5 of which
        // 5 are, the second wins, and a third group of 5 is never opened.
        if (files->size() <= bestCount)
            break;
        std::size_t text = 0;
        for (const std::string& host : *files)
            text += IsTextFile(host) ? 1 : 0;
        if (text > bestCount) {
            best = extension;
            bestCount = text;
        }
    }
    if (bestCount == 0)
        return Text();
    return u"the mask " + mask + u" took no file here; " + FromUtf8(std::to_string(bestCount))
        + u" files are *." + best;
}
