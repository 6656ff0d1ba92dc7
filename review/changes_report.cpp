/*
 * Words the changes window's titles, and gets the report from a list built over the record for
 * that one call, without a filter.
 */
#include "review/changes_report.h"

#include "review/changes_list.h"

Text ChangesTitle(const RunRecord& run)
{
    return run.preview ? u"Tessaline - Changes (preview)" : u"Tessaline - Changes";
}

Text RunChangesTitle(std::uint64_t number)
{
    return u"Tessaline - Changes of run " + NumberText(double(number));
}

Text ChangesReport(const RunRecord& run)
{
    // Only read: nothing is toggled.
    return ChangesList(const_cast<RunRecord&>(run)).PlainText();
}
