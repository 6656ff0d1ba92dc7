/*
 * Checks how a find/replace pair becomes one list entry and is cut back into its two texts. Entry
 * fills the shared strSeparator, strFind and strRepl and lets JoinedPairEntry build the text from
 * them; the tests put such entries in Form1::ListBox1 and read them back by position through
 * fncGetFind and fncGetReplace. Because those globals and the list are shared, each test that uses
 * the list first creates its own WindowFixture. The rest covers the edges: overlong fields, split
 * characters, fractional positions, missing entries and a full list.
 */
#include "controls/form_controls.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "tests/window_fixture.h"
#include "ui/pair_list.h"

#include <gtest/gtest.h>

using namespace Modulo1;

namespace {

Text Entry(const Text& find, const Text& replace)
{
    strSeparator = u" | ";
    strFind = find;
    strRepl = replace;
    return JoinedPairEntry();
}

} // namespace

TEST(PairEntries, FixedFieldsAlwaysHoldTheirWidth)
{
    FixedText<35> field;
    EXPECT_EQ(field.value, Text(35, u' '));
    field = u"abc";
    EXPECT_EQ(field.value, u"abc" + Text(32, u' '));
    field = Text(40, u'x');
    EXPECT_EQ(field.value, Text(35, u'x'));
    Text entry = Entry(u"find", u"repl");
    // 35 for the find field, 3 for the separator and 35 for the replace field make 73, however
    // short the texts are.
    EXPECT_EQ(entry.size(), 73u);
    EXPECT_EQ(entry, u"find" + Text(31, u' ') + u" | " + u"repl" + Text(31, u' '));
}

// Found by fuzzing: a field cut between the two halves of a character kept
// the first half, which then joined the byte after a replaced stretch.
TEST(PairEntries, FieldCutNeverHalvesACharacter)
{
    const Text skull = u"\U0001F480"; // two 16-bit characters
    FixedText<35> field;
    // 34 + 2 makes 36 units, so a plain cut at 35 would keep half of the skull; the half is
    // dropped and a blank fills its place. With 33 in front, the skull ends exactly at 35 and
    // stays whole.
    field = Text(34, u'a') + skull;
    EXPECT_EQ(field.value, Text(34, u'a') + u" ");
    field = Text(33, u'a') + skull + u"b";
    EXPECT_EQ(field.value, Text(33, u'a') + skull);
    field = Text(35, u'a') + skull;
    EXPECT_EQ(field.value, Text(35, u'a'));
    FixedText<3> separator;
    separator = u"\xDC80\xDC81\xDC82\xDC83"; // byte escapes are characters of their own
    EXPECT_EQ(separator.value, u"\xDC80\xDC81\xDC82");
    EXPECT_EQ(Entry(Text(34, u'f') + skull, Text(34, u'r') + skull).size(), 73u);
}

TEST(PairEntries, CuttingAnEntryBack)
{
    WindowFixture w(false);
    struct Row {
        const char* name;
        Text find;
        Text replace;
        Text gotFind;
        Text gotReplace;
    } rows[] = {
        { "plain", u"abc", u"xyz", u"abc", u"xyz" },
        { "inner blanks stay", u"a b", u" c d", u"a b", u"c d" },
        { "blank find field", u"", u"xyz", u"", u"xyz" },
        { "blank replace field", u"abc", u"", u"abc", u"" },
        { "tab stays", u"\tx", u"y\t", u"\tx", u"y\t" },
        { "40 characters cut to 35", Text(40, u'f'), Text(40, u'r'), Text(35, u'f'),
            Text(35, u'r') },
        { "separator in find", u"a | b", u"c", u"a", u"b" + Text(31, u' ') + u"| c" },
        { "blank completes separator", u"x |", u"y", u"x", u"| y" },
        { "35 characters ending in blank bar", Text(33, u'q') + u" |", u"y", Text(33, u'q'),
            u"| y" },
    };
    // The cut falls at the first separator found, not at column 35, and blanks around both parts
    // are trimmed. With "x |" the field's own padding completes " | " after the x, so the find
    // text comes back as "x" and the real separator's bar ends up in "| y".
    for (const Row& row : rows)
        Form1::ListBox1->AddItem(Entry(row.find, row.replace));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(Form1::fncGetFind(float(i)), rows[i].gotFind) << rows[i].name;
        EXPECT_EQ(Form1::fncGetReplace(float(i)), rows[i].gotReplace) << rows[i].name;
    }
    // The position just after the last entry gives empty texts, not a failure.
    float past = float(std::size(rows));
    EXPECT_EQ(Form1::fncGetFind(past), u"");
    EXPECT_EQ(Form1::fncGetReplace(past), u"");
}

TEST(PairEntries, PositionRoundsHalfToEven)
{
    WindowFixture w(false);
    for (const char16_t* f : { u"p0", u"p1", u"p2", u"p3", u"p4" })
        Form1::ListBox1->AddItem(Entry(f, u"r"));
    struct Row {
        float j;
        Text find;
    } rows[] = { { 0.5f, u"p0" }, { 1.5f, u"p2" }, { 2.5f, u"p2" }, { 3.5f, u"p4" },
        { 2.49f, u"p2" }, { 2.51f, u"p3" } };
    // 0.5 goes down to 0 while 1.5 goes up to 2, and 2.5 goes down to 2 again; only exact halves
    // follow the even rule, so 2.51 gives 3.
    for (const Row& row : rows)
        EXPECT_EQ(Form1::fncGetFind(row.j), row.find) << row.j;
}

TEST(PairEntries, EmptyListAndItemWithoutSeparator)
{
    WindowFixture w(false);
    EXPECT_EQ(Form1::fncGetFind(0), u"");
    EXPECT_EQ(Form1::fncGetReplace(0), u"");
    strSeparator = u" | ";
    Form1::ListBox1->AddItem(u"  no separator here  ");
    EXPECT_EQ(Form1::fncGetFind(0), u"no separator here");
    EXPECT_EQ(Form1::fncGetReplace(0), u"");
}

TEST(PairEntries, ThePairListHoldsAtMost32767Entries)
{
    WindowFixture w(false);
    for (int i = 0; i < 32767; ++i)
        Form1::ListBox1->AddItem(u"entry");
    EXPECT_EQ(Form1::ListBox1->ListCount(), 32767);
    EXPECT_EQ(FailureOf([] { Form1::ListBox1->AddItem(u"one more"); }), 7);
    EXPECT_EQ(Form1::ListBox1->ListCount(), 32767);
    // The refused entry must leave the last one, at index 32766, as it was.
    EXPECT_EQ(Form1::ListBox1->List(32766), u"entry");
}
