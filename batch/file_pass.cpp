#include "batch/file_pass.h"

#include "engine/replace.h"
#include "platform/controls.h"
#include "platform/errors.h"
#include "platform/form_controls.h"
#include "platform/listing.h"
#include "state/modulo1.h"

#include <cstdint>
#include <utility>

using namespace Modulo1;

namespace {

// The omit test on a bare file name, against fragments already upper-cased.
bool PassesOmitRules(const Text& name, const std::vector<Text>& upperOmit)
{
    ProcessFlag = True;
    Text upperName = UpperText(name);
    for (const Text& fragment : upperOmit)
        if (PositionOf(upperName, fragment, false) > 0)
            ProcessFlag = False;
    return ProcessFlag == True;
}

// Rewrites one file that passed the omit rules; a failure leaves it as it was.
void Rewrite(const Text& fullPath, RunRecord& run)
{
    try {
        FileChange change;
        if (Form1::FncReplaceNoted(fullPath, run.preview, change) == u"replace done") {
            change.path = fullPath;
            run.changes.push_back(std::move(change));
        }
    } catch (const TessError& e) {
        run.failures.push_back({ fullPath, e.Description });
    }
    ++run.FileDoneCount;
    Form1::XFileDone->SetText(NumberText(run.FileDoneCount));
    if (DueForPaint())
        Form1::XFileDone->Refresh();
}

} // namespace

namespace Form1 {

std::vector<Text> UpperOmitFragments()
{
    std::vector<Text> upperOmit;
    for (std::int32_t i = 0; i < OmitCount; ++i)
        upperOmit.push_back(UpperText(strOmit[i]));
    return upperOmit;
}

void PassChosenFile(
    const Text& directory, const Text& name, const std::vector<Text>& upperOmit, RunRecord& run)
{
    if (PassesOmitRules(name, upperOmit))
        Rewrite(fncPutSlash(directory) + name, run);
    else
        ++SkippedCount;
}

void PassDirectories(const std::vector<Text>& directories, const Text& mask,
    const std::vector<Text>& upperOmit, RunRecord& run)
{
    XMessage->SetText(u"Processing files...");
    XMessage->Refresh();
    for (const Text& entry : directories) {
        // All names first, so that no rewritten file comes up again.
        std::vector<Text> names;
        try {
            names = ListFiles(fncPutSlash(entry), mask);
            for (const UnlistedName& left : UnlistedNames()) {
                if (PassesOmitRules(left.name, upperOmit))
                    run.failures.push_back({ entry, LeftOutText(u"file", left.name) });
                else
                    ++SkippedCount;
            }
        } catch (const TessError& e) {
            run.failures.push_back({ entry, e.Description });
        }
        for (const Text& name : names) {
            if (!PassesOmitRules(name, upperOmit)) {
                ++SkippedCount;
                continue;
            }
            Rewrite(fncPutSlash(entry) + name, run);
        }
    }
}

} // namespace Form1
