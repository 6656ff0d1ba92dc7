#include "batch/collection.h"

#include "platform/controls.h"
#include "platform/errors.h"
#include "platform/form_controls.h"
#include "platform/listing.h"

#include <cstdint>

namespace {

constexpr std::int16_t MaxLevel = 50;

} // namespace

namespace Form1 {

std::vector<Text> CollectDirectories(const Text& chosen, RunRecord& run)
{
    std::int32_t MaxDirsPerLevel = 10000;
    std::int16_t NextLevel = 1;
    // Level L holds its directories at indexes 1.. as elements 0..; a level
    // has no gaps, so its end is its first empty entry.
    std::vector<Text> LevelTable[MaxLevel + 1];
    LevelTable[1].push_back(chosen);
    // Level 50 is listed only to count what lies below it, which is told.
    std::int32_t deeper = 0;
    for (std::int16_t L = 1; L <= MaxLevel; ++L) {
        if (L < MaxLevel && !LevelTable[L].empty())
            ++NextLevel;
        float LevelDirCount = 0;
        std::int32_t dropped = 0;
        for (const Text& entry : LevelTable[L]) {
            if (run.stopped || (run.stopped = StopPressed()))
                break;
            Text parent = fncPutSlash(entry);
            std::vector<Text> names;
            try {
                for (Text name = ListFirst(parent, Attr::Directory | Attr::Hidden); !name.empty();
                     name = ListNext())
                    if (name != u"." && name != u"..")
                        names.push_back(std::move(name));
                for (const UnlistedName& left : UnlistedNames())
                    if (left.attributes & Attr::Directory) {
                        if (L == MaxLevel)
                            ++deeper;
                        else
                            run.failures.push_back({ entry, LeftOutText(u"directory", left.name) });
                    }
            } catch (const TessError& e) {
                run.failures.push_back({ entry, e.Description });
            }
            for (const Text& name : names) {
                std::int32_t attributes;
                try {
                    attributes = AttributesOf(parent + name);
                } catch (const TessError& e) {
                    // Gone since the listing is nothing lost; else it is told.
                    if (e.Number != ErrNo::FileNotFound)
                        run.failures.push_back({ parent + name, e.Description });
                    continue;
                }
                if (!(attributes & Attr::Directory))
                    continue;
                if (L == MaxLevel) {
                    ++deeper;
                    continue;
                }
                ++LevelDirCount;
                if (LevelDirCount > float(MaxDirsPerLevel)) {
                    if (dropped++ == 0)
                        MsgBox(u"Attenzione X maggiore di " + NumberText(MaxDirsPerLevel));
                    continue;
                }
                LevelTable[NextLevel].push_back(parent + name);
                ++run.DirDoneCount;
                XDirDone->SetText(NumberText(run.DirDoneCount));
                XMessage->SetText(parent + name);
                if (DueForPaint()) {
                    XDirDone->Refresh();
                    XMessage->Refresh();
                }
            }
        }
        if (dropped > 0)
            run.failures.push_back({ Text(),
                NumberText(dropped) + u" directories beyond the " + NumberText(MaxDirsPerLevel)
                    + u" of one level were not collected; their files were not processed" });
    }
    if (deeper > 0)
        run.failures.push_back({ Text(),
            NumberText(deeper) + u" directories below level " + NumberText(MaxLevel)
                + u" were not collected; their files were not processed" });
    XDirDone->Refresh();
    XMessage->Refresh();

    // Level by level, as the file pass takes them.
    std::vector<Text> directories;
    for (std::vector<Text>& level : LevelTable)
        for (Text& entry : level)
            directories.push_back(std::move(entry));
    return directories;
}

} // namespace Form1
