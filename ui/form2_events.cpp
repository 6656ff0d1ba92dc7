#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "ui/form1.h"

using namespace Modulo1;

namespace Form2 {

TextBoxCtl* TxtSearch = nullptr;
TextBoxCtl* TxtReplace = nullptr;

void Form_Load()
{
    // Split at the first separator, blanks and all; an entry without one is
    // all search text.
    std::int64_t p = PositionOf(strEditEntry, strSeparator.value, false);
    if (p == 0) {
        TxtSearch->SetText(strEditEntry);
        TxtReplace->SetText(Text());
        return;
    }
    TxtSearch->SetText(strEditEntry.substr(0, std::size_t(p - 1)));
    TxtReplace->SetText(strEditEntry.substr(std::size_t(p - 1 + strSeparator.value.size())));
}

void Form_Unload()
{
    strFind = TxtSearch->GetText();
    strRepl = TxtReplace->GetText();
    strEditEntry = JoinedPairEntry();
}

} // namespace Form2
