/*
 * Builds a run record's report as plain text: the summary, then each changed file with its before
 * and after lines, then the failures. The preview flag changes only the wording, not what is
 * listed.
 */
#include "batch/changes_report.h"

namespace {

Text Counted(std::int64_t n, const Text& one, const Text& many)
{
    return NumberText(double(n)) + u" " + (n == 1 ? one : many);
}

// The summary as the window shows it, with LF for its CR LF.
Text PlainLines(const Text& text)
{
    Text out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR LF pair gives one LF, so "a\r\nb" becomes "a\nb"; a CR alone also becomes LF.
        if (text[i] == u'\r') {
            out += u'\n';
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

Text ChangesTitle(const RunRecord& run)
{
    return run.preview ? u"Tessaline - Changes (preview)" : u"Tessaline - Changes";
}

Text ChangesReport(const RunRecord& run)
{
    Text out = PlainLines(run.summary) + u"\n\n";
    if (run.changes.empty())
        out += run.preview ? u"No file would change.\n" : u"No file changed.\n";
    else
        out += (run.preview ? u"Files that would change: " : u"Files changed: ")
            + NumberText(double(run.changes.size())) + u"\n";
    for (const FileChange& file : run.changes) {
        const Text encoding = file.encoding.empty() ? Text() : u" (" + file.encoding + u")";
        out += u"\n" + file.path + encoding + u" - " + Counted(file.linesChanged, u"line", u"lines")
            + (run.preview ? u" to change\n" : u" changed\n");
        for (const LineChange& line : file.lines) {
            const Text number = u"  line " + NumberText(double(line.number));
            out += number + u" before: " + line.before + u"\n";
            // Blanks as wide as the number, plus a second space for the shorter word, start both
            // texts in the same column.
            out += Text(number.size(), u' ') + u"  after: " + line.after + u"\n";
        }
        // The count can exceed the lines held: 12 changed with 10 held ends in "2 more lines".
        // Signed, so a smaller count cannot wrap.
        const std::int64_t more = file.linesChanged - std::int64_t(file.lines.size());
        if (more > 0)
            out += u"  ... and " + Counted(more, u"more line", u"more lines") + u"\n";
    }
    if (!run.failures.empty()) {
        out += u"\nLeft unchanged because of a failure: " + NumberText(double(run.failures.size()))
            + u"\n";
        // A failure with no path gives its reason alone, without the dash.
        for (const RunFailure& f : run.failures)
            out += (f.path.empty() ? Text() : f.path + u" - ") + f.why + u"\n";
    }
    return out;
}
