/*
 * Compiles patterns with PCRE2, finds their matches in a line and builds the replacement text.
 * Compile also works out a short ASCII text for sorting out lines that cannot match. Find then
 * fills a PatternMatch with offsets into the line, and Expand reads those offsets, so it must be
 * given the same line. The compiled code is not changed by matching; what matching writes to lies
 * in a MatchSpace that each thread keeps for itself. KeepCase needs no pattern and works on the
 * matched text alone.
 */
#include "text/pattern.h"

// Must come before pcre2.h: it makes the plain pcre2_ names stand for the 16-bit functions, which
// take char16_t-sized units.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

// Bounds on one line's matching: a pattern that backtracks without end
// stops there, long before a run would seem to hang.
constexpr std::uint32_t MatchLimit = 10'000'000;
// Only the interpreter heeds the depth limit; JIT code is held by the match limit and its stack
// size.
constexpr std::uint32_t DepthLimit = 1'000'000;

PCRE2_SPTR Units(TextView text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

// What matching needs on one thread: kept from one line to the next.
struct MatchSpace {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;

    MatchSpace()
    {
        context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, MatchLimit);
        pcre2_set_depth_limit(context, DepthLimit);
        stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        // Without a stack of its own, JIT code uses a small one on the machine stack, so a failed
        // creation is no error.
        if (stack)
            pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~MatchSpace()
    {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
    // Pair 0 is the whole match, hence captures + 1. The block serves whichever pattern runs next
    // on this thread and only grows: 3 captures get 16 pairs, 20 captures then replace it with 21.
    pcre2_match_data* For(std::uint32_t captures)
    {
        if (!data || pairs < captures + 1) {
            // If the creation below fails, data is left null, so the next call tries again
            // whatever pairs says.
            pcre2_match_data_free(data);
            pairs = captures + 1 < 16 ? 16 : captures + 1;
            data = pcre2_match_data_create(pairs, nullptr);
            if (!data)
                throw std::bad_alloc();
        }
        return data;
    }
};

bool IsPlain(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
        || c == u' ' || c == u'_';
}

// The literal text that every match begins with, read from the source
// where it plainly is: plain characters from the start, none after a
// quantifier that may leave out the last of them, and none at all where
// an alternative may begin otherwise.
std::string PrefixOf(TextView source, bool caseless)
{
    // Even an escaped | gives up here. That costs only the filter, since an empty text means that
    // nothing is known.
    if (source.find(u'|') != TextView::npos)
        return {};
    std::size_t i = 0;
    std::string prefix;
    while (i < source.size() && IsPlain(source[i]))
        prefix += char(caseless ? FoldChar(source[i]) : source[i]), ++i;
    // "colou?r" gives "colo": the u before the ? may be missing. A { drops the last character too,
    // even where the count requires it; a shorter prefix still holds.
    if (i < source.size() && !prefix.empty()
        && (source[i] == u'?' || source[i] == u'*' || source[i] == u'{'))
        prefix.pop_back();
    return prefix;
}

// Sets `upper` only when it returns true. A character that neither mapping changes, such as a
// digit, has no case.
bool IsCased(char16_t c, bool& upper)
{
    if (FoldChar(c) != c) {
        upper = true;
        return true;
    }
    if (UpperChar(c) != c) {
        upper = false;
        return true;
    }
    return false;
}

} // namespace

std::shared_ptr<const Pattern> Pattern::Compile(TextView source, bool caseless, Text& error)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Lines may hold lone surrogates, for instance from bytes that were not valid UTF-8. Without
    // PCRE2_MATCH_INVALID_UTF such a line would make pcre2_match fail, and Find would report that
    // as PatternTooLong.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (caseless)
        options |= PCRE2_CASELESS;
    pcre2_code* compiled
        = pcre2_compile(Units(source), source.size(), options, &code, &offset, nullptr);
    if (!compiled) {
        PCRE2_UCHAR message[256];
        const int got = pcre2_get_error_message(code, message, 256);
        const Text why = got > 0
            ? Text(reinterpret_cast<const char16_t*>(message), std::size_t(got))
            : Text(u"not a pattern");
        error = u"the pattern \"" + Text(source) + u"\" is not valid: " + why + u" (at offset "
            + NumberText(double(offset)) + u")";
        return nullptr;
    }
    // Where JIT is there it is used; without it the same pattern is
    // interpreted.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    // The constructor is private, so std::make_shared cannot reach it. Once code_ is set, the
    // destructor frees the compiled code.
    std::shared_ptr<Pattern> made(new Pattern());
    made->code_ = compiled;
    made->source_ = Text(source);
    made->caseless_ = caseless;
    pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &made->captures_);
    made->lineText_ = PrefixOf(source, caseless);
    made->lineTextFolded_ = caseless;
    if (made->lineText_.empty()) {
        // PCRE2's own: a code unit that no match can do without, though it
        // need not be in the match (a lookahead's). A letter is sought in
        // either case: an option in the pattern may make it caseless.
        std::uint32_t known = 0;
        std::uint32_t unit = 0;
        pcre2_pattern_info(compiled, PCRE2_INFO_LASTCODETYPE, &known);
        pcre2_pattern_info(compiled, PCRE2_INFO_LASTCODEUNIT, &unit);
        // For "\d+x" the prefix is empty but x is required, so lineText_ becomes "x", folded. A
        // unit that is not ASCII, or is a line end, leaves the text empty.
        if (known == 1 && unit < 0x80 && unit != u'\r' && unit != u'\n') {
            const char16_t c = char16_t(unit);
            made->lineTextFolded_ = FoldChar(c) != c || UpperChar(c) != c;
            made->lineText_ = std::string(1, char(made->lineTextFolded_ ? FoldChar(c) : c));
        }
    }
    return made;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// `from` must not exceed the line's size, or PCRE2's refusal raises PatternTooLong. The whole line
// is passed, not its tail, so that ^ and lookbehinds see what precedes `from`. After an empty
// match, a caller can set `notEmptyAt` to try for a longer one at the same place. `match` is left
// alone unless true is returned.
bool Pattern::Find(TextView line, std::size_t from, bool notEmptyAt, PatternMatch& match) const
{
    thread_local MatchSpace space;
    const pcre2_code* code = static_cast<const pcre2_code*>(code_);
    pcre2_match_data* data = space.For(captures_);
    const std::uint32_t options = notEmptyAt ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    const int got = pcre2_match(code, Units(line), line.size(), from, options, data, space.context);
    if (got == PCRE2_ERROR_NOMATCH)
        return false;
    if (got < 0)
        throw PatternTooLong {};
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
    // Those past the highest set are not set: unset.
    const std::uint32_t pairs = got == 0 ? pcre2_get_ovector_count(data) : std::uint32_t(got);
    // The offsets are copied because the next Find on this thread overwrites them. `got` is the
    // highest set group plus one: "(a)|(b)" on "a" yields two pairs, and group 2 is simply absent,
    // while on "b" it yields three, with group 1 npos.
    match.groups.assign(v, v + 2 * pairs);
    for (std::size_t& g : match.groups)
        if (g == PCRE2_UNSET)
            g = TextView::npos;
    match.begin = v[0];
    match.end = v[1];
    return true;
}

// Goes through `replace` once, so a $ inside inserted text is not expanded again. With "ab" as
// group 1, "$1-$$" gives "ab-$", and "$10" gives "ab0", as only one digit is read.
Text Pattern::Expand(TextView replace, TextView line, const PatternMatch& match) const
{
    if (replace.find(u'$') == TextView::npos)
        return Text(replace);
    // A group that is absent or took no part adds nothing.
    auto group = [&](Text& out, std::size_t n) {
        if (2 * n + 1 < match.groups.size() && match.groups[2 * n] != TextView::npos)
            out.append(
                line.substr(match.groups[2 * n], match.groups[2 * n + 1] - match.groups[2 * n]));
    };
    Text out;
    for (std::size_t i = 0; i < replace.size(); ++i) {
        const char16_t c = replace[i];
        if (c != u'$' || i + 1 == replace.size()) {
            out += c;
            continue;
        }
        const char16_t d = replace[i + 1];
        if (d == u'$') {
            out += u'$';
            ++i;
        } else if (d >= u'1' && d <= u'9') {
            group(out, std::size_t(d - u'0'));
            ++i;
        } else if (d == u'{') {
            const std::size_t close = replace.find(u'}', i + 2);
            const Text name
                = close == TextView::npos ? Text() : Text(replace.substr(i + 2, close - i - 2));
            // PCRE2 wants the name zero-terminated, which a view into `replace` is not; hence the
            // copy in `name`. An unknown name gives a negative number, and then only the $ is
            // written and the rest follows as ordinary text.
            const int n = name.empty() ? -1
                                       : pcre2_substring_number_from_name(
                                           static_cast<const pcre2_code*>(code_), Units(name));
            if (n > 0) {
                group(out, std::size_t(n));
                // The loop's own step then moves past the closing brace.
                i = close;
            } else {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Characters without case are passed over, so "123" has no shape and leaves `replace` as typed.
// "Foo" turns "BAR" into "Bar", while "fooBar" and "FooBar" fit no shape.
Text KeepCase(TextView matched, TextView replace)
{
    bool anyUpper = false;
    bool anyLower = false;
    bool firstUpper = false;
    bool restLower = true;
    bool first = true;
    for (const char16_t c : matched) {
        bool upper = false;
        if (!IsCased(c, upper))
            continue;
        (upper ? anyUpper : anyLower) = true;
        if (first)
            firstUpper = upper;
        else if (upper)
            restLower = false;
        first = false;
    }
    // Tested before the capitalised shape, which a single capital would also fit: "A" turns "bar"
    // into "BAR".
    if (anyUpper && !anyLower)
        return UpperText(replace);
    if (anyLower && !anyUpper)
        return FoldText(replace);
    if (firstUpper && restLower) {
        Text out = FoldText(replace);
        // The capital goes to the first character that has case, not to the first one: "_bar"
        // becomes "_Bar".
        for (char16_t& c : out) {
            bool upper = false;
            if (IsCased(c, upper)) {
                c = UpperChar(c);
                break;
            }
        }
        return out;
    }
    return Text(replace);
}
