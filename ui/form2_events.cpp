#include "ui/form2.h"

#include "controls/form_controls.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"

using namespace Modulo1;

namespace Form2 {

void Form_Load()
{
    // Blanks and all: the boxes show both fields whole.
    PairTexts texts = CutPairEntry(strEditEntry, strSeparator.value);
    TxtSearch->SetText(texts.find);
    TxtReplace->SetText(texts.replace);
}

void Form_Unload()
{
    strFind = TxtSearch->GetText();
    strRepl = TxtReplace->GetText();
    strEditEntry = JoinedPairEntry();
}

} // namespace Form2
