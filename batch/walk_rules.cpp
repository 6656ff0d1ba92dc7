#include "batch/walk_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <sys/stat.h>
#include <utility>

namespace {

// An ignore file larger than this is read this far: no tree's rules need more.
constexpr std::size_t IgnoreFileMost = 1 << 20;

// A `[...]` at `p` against `c`: false where it does not match or is not
// closed (which matches nothing, as in git); `p` ends past it.
bool ClassMatches(const char16_t*& p, const char16_t* pe, char16_t c, bool& closed)
{
    closed = false;
    ++p; // '['
    bool negated = false;
    if (p < pe && (*p == u'!' || *p == u'^')) {
        negated = true;
        ++p;
    }
    bool matched = false;
    bool first = true;
    while (p < pe && (first || *p != u']')) {
        first = false;
        if (*p == u'[' && p + 1 < pe && p[1] == u':') {
            const char16_t* end = p + 2;
            while (end + 1 < pe && !(end[0] == u':' && end[1] == u']'))
                ++end;
            if (end + 1 < pe) {
                const Text name(p + 2, end);
                const bool ascii = c < 128;
                const bool is = ascii
                    && ((name == u"alpha" && std::isalpha(int(c)))
                        || (name == u"digit" && std::isdigit(int(c)))
                        || (name == u"alnum" && std::isalnum(int(c)))
                        || (name == u"space" && std::isspace(int(c)))
                        || (name == u"upper" && std::isupper(int(c)))
                        || (name == u"lower" && std::islower(int(c)))
                        || (name == u"punct" && std::ispunct(int(c)))
                        || (name == u"xdigit" && std::isxdigit(int(c))));
                matched = matched || is;
                p = end + 2;
                continue;
            }
        }
        char16_t low = *p;
        if (low == u'\\' && p + 1 < pe)
            low = *++p;
        ++p;
        char16_t high = low;
        if (p + 1 < pe && *p == u'-' && p[1] != u']') {
            high = p[1];
            p += 2;
            if (high == u'\\' && p < pe)
                high = *p++;
        }
        matched = matched || (c >= low && c <= high);
    }
    if (p >= pe)
        return false;
    ++p; // ']'
    closed = true;
    return matched != negated;
}

bool Matches(const char16_t* begin, const char16_t* p, const char16_t* pe, const char16_t* t,
    const char16_t* te)
{
    while (p < pe) {
        if (*p == u'*') {
            const char16_t* q = p;
            while (q < pe && *q == u'*')
                ++q;
            if (q - p >= 2 && (p == begin || p[-1] == u'/') && (q == pe || *q == u'/')) {
                if (q == pe)
                    return true; // the whole rest, folders and all
                // "**/": no folder or any number of them.
                for (const char16_t* s = t;;) {
                    if (Matches(begin, q + 1, pe, s, te))
                        return true;
                    s = std::find(s, te, u'/');
                    if (s == te)
                        return false;
                    ++s;
                }
            }
            p = q;
            if (p == pe)
                return std::find(t, te, u'/') == te;
            // A plain character next: only where the text holds it can the
            // rest match.
            const char16_t next = *p != u'?' && *p != u'[' && *p != u'\\' ? *p : u'\0';
            for (const char16_t* s = t; s <= te; ++s) {
                if ((next == u'\0' || (s < te && *s == next)) && Matches(begin, p, pe, s, te))
                    return true;
                if (s < te && *s == u'/')
                    return false;
            }
            return false;
        }
        if (t == te)
            return false;
        if (*p == u'?') {
            if (*t == u'/')
                return false;
            ++p;
            ++t;
            continue;
        }
        if (*p == u'[') {
            if (*t == u'/')
                return false;
            bool closed = false;
            if (!ClassMatches(p, pe, *t, closed))
                return false;
            ++t;
            continue;
        }
        char16_t c = *p++;
        if (c == u'\\' && p < pe)
            c = *p++;
        if (c != *t)
            return false;
        ++t;
    }
    return t == te;
}

bool HasWildcard(TextView text) { return text.find_first_of(u"*?[\\") != TextView::npos; }

// One line of an ignore file, as git reads it.
struct IgnorePattern {
    Text glob;
    bool negated = false;
    bool directoryOnly = false;
    bool anchored = false; // holds a slash: matched against the path below its file's folder
    enum class Kind : std::uint8_t { Literal, Suffix, Glob } kind = Kind::Glob;
    Text literal; // of a Literal, or a Suffix's ending
    // Of a glob, what any text it matches begins and ends with: most names
    // fail these before the glob is tried.
    Text head;
    Text tail;
    // The last character of any text it matches; 0 where a wildcard may
    // stand there.
    char16_t last = 0;

    bool Match(TextView name, TextView below) const
    {
        if (anchored)
            return Ends(below) && GlobMatches(glob, below);
        switch (kind) {
        case Kind::Literal:
            return name == literal;
        case Kind::Suffix:
            return name.size() >= literal.size()
                && name.compare(name.size() - literal.size(), literal.size(), literal) == 0;
        case Kind::Glob:
            break;
        }
        return Ends(name) && GlobMatches(glob, name);
    }

    bool Ends(TextView text) const
    {
        return text.size() >= head.size() && text.size() >= tail.size()
            && text.compare(0, head.size(), head) == 0
            && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
};

// The lines of an ignore file: blank lines and `#` comments left out,
// trailing blanks dropped unless escaped, `!` negating, a trailing `/`
// for folders alone, a slash elsewhere anchoring to the file's folder.
void ParseIgnoreFile(const std::string& bytes, std::vector<IgnorePattern>& patterns)
{
    std::size_t from = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (from < bytes.size()) {
        std::size_t end = bytes.find('\n', from);
        if (end == std::string::npos)
            end = bytes.size();
        Text line = FromUtf8(std::string_view(bytes).substr(from, end - from));
        from = end + 1;
        // Trailing blanks go, except one escaped by a backslash.
        std::size_t keep = line.size();
        while (keep > 0 && line[keep - 1] == u' ') {
            std::size_t slashes = 0;
            while (keep - 1 >= slashes + 1 && line[keep - 2 - slashes] == u'\\')
                ++slashes;
            if (slashes % 2 == 1)
                break;
            --keep;
        }
        line.resize(keep);
        if (line.empty() || line[0] == u'#')
            continue;
        IgnorePattern pattern;
        if (line[0] == u'!') {
            pattern.negated = true;
            line.erase(0, 1);
        }
        if (!line.empty() && line.back() == u'/') {
            pattern.directoryOnly = true;
            line.pop_back();
        }
        if (line.empty())
            continue;
        pattern.anchored = line.find(u'/') != Text::npos;
        if (pattern.anchored && line[0] == u'/')
            line.erase(0, 1);
        if (!pattern.anchored) {
            if (!HasWildcard(line)) {
                pattern.kind = IgnorePattern::Kind::Literal;
                pattern.literal = line;
            } else if (line[0] == u'*' && !HasWildcard(TextView(line).substr(1))) {
                pattern.kind = IgnorePattern::Kind::Suffix;
                pattern.literal = line.substr(1);
            }
        }
        // An escape may stand anywhere: such a glob is tried whole.
        if (pattern.kind == IgnorePattern::Kind::Glob && line.find(u'\\') == Text::npos) {
            const std::size_t first = line.find_first_of(u"*?[");
            const std::size_t last = line.find_last_of(u"*?[]");
            pattern.head = line.substr(0, std::min(first, line.size()));
            // What follows the last wildcard, but a slash right after it,
            // which after a leading "**" may stand for no folder at all.
            if (last == Text::npos)
                pattern.tail = line;
            else
                pattern.tail = line.substr(last + 1 + (line[last + 1] == u'/' ? 1 : 0));
        }
        if (pattern.kind != IgnorePattern::Kind::Glob)
            pattern.last = pattern.literal.empty() ? 0 : pattern.literal.back();
        else if (!pattern.tail.empty())
            pattern.last = pattern.tail.back();
        pattern.glob = std::move(line);
        patterns.push_back(std::move(pattern));
    }
}

const Text DotGit = u".git";

} // namespace

// One folder's ignore files (or a repository's excludes), over those of the
// folders above it.
class IgnoreScope {
public:
    IgnoreScope(std::shared_ptr<const IgnoreScope> outer, Text base)
        : outer_(std::move(outer))
        , base_(std::move(base))
    {
    }
    std::vector<IgnorePattern> patterns;

    // Sorts the patterns by the character they end with, once, so that an
    // entry is tried against those that can match its name alone.
    void Compile()
    {
        for (std::uint32_t i = 0; i < patterns.size(); ++i) {
            if (patterns[i].last == 0)
                wild_.push_back(i);
            else
                byLast_.push_back({ patterns[i].last, i });
        }
        std::sort(byLast_.begin(), byLast_.end());
    }

    // Whether the nearest pattern that matches the entry (the last of the
    // nearest file's that does) ignores it; `top` is its path below the
    // repository's top, never empty.
    static bool Ignores(const IgnoreScope* scope, TextView top, bool directory)
    {
        const std::size_t slash = top.rfind(u'/');
        const TextView name = slash == TextView::npos ? top : top.substr(slash + 1);
        const char16_t last = top.back();
        for (; scope != nullptr; scope = scope->outer_.get()) {
            const TextView below = top.substr(std::min(scope->base_.size(), top.size()));
            // Those ending in `last` and those that may end in anything, the
            // later first.
            const auto from = std::lower_bound(
                scope->byLast_.begin(), scope->byLast_.end(), Ending { last, 0 });
            auto ending = std::upper_bound(
                scope->byLast_.begin(), scope->byLast_.end(), Ending { last, UINT32_MAX });
            auto wild = scope->wild_.end();
            while (ending != from || wild != scope->wild_.begin()) {
                std::uint32_t i = 0;
                if (wild == scope->wild_.begin()
                    || (ending != from && std::prev(ending)->second > *std::prev(wild)))
                    i = (--ending)->second;
                else
                    i = *--wild;
                const IgnorePattern& p = scope->patterns[i];
                if (p.directoryOnly && !directory)
                    continue;
                if (p.Match(name, below))
                    return !p.negated;
            }
        }
        return false;
    }

private:
    using Ending = std::pair<char16_t, std::uint32_t>;
    std::shared_ptr<const IgnoreScope> outer_;
    Text base_; // the folder of its files, below the repository's top, ending in '/'
    std::vector<std::uint32_t> wild_; // the patterns that may end in any character
    std::vector<Ending> byLast_; // the others, by their last character
};

bool GlobMatches(TextView pattern, TextView text)
{
    const char16_t* p = pattern.data();
    const char16_t* t = text.data();
    return Matches(p, p, p + pattern.size(), t, t + text.size());
}

bool IsVersionControlName(TextView name, bool directory)
{
    if (name == DotGit)
        return true; // a folder, or a file that links to one
    return directory
        && (name == u".hg" || name == u".svn" || name == u".bzr" || name == u"_darcs"
            || name == u"CVS");
}

bool PathInVersionControl(const Text& path)
{
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t end = path.find(u'\\', from);
        if (end == Text::npos)
            end = path.size();
        if (IsVersionControlName(TextView(path).substr(from, end - from), end < path.size()))
            return true;
        from = end + 1;
    }
    return false;
}

namespace {

// The repository's own excludes, where `dotGit` (a host path) is its
// `.git` folder, or a `.git` file naming one ("gitdir: ..."), whose
// shared folder a worktree's "commondir" names.
std::string ExcludesOf(const std::string& dotGit, bool isFile)
{
    if (!isFile)
        return dotGit + "/info/exclude";
    std::string link;
    if (!ReadSmallHostFile(dotGit, link, 4096) || link.compare(0, 8, "gitdir: ") != 0)
        return std::string();
    std::string gitDir = link.substr(8, link.find_first_of("\r\n") - 8);
    if (gitDir.empty())
        return std::string();
    if (gitDir[0] != '/')
        gitDir = dotGit.substr(0, dotGit.rfind('/') + 1) + gitDir;
    std::string common;
    if (ReadSmallHostFile(gitDir + "/commondir", common, 4096)) {
        common = common.substr(0, common.find_first_of("\r\n"));
        if (!common.empty())
            gitDir = common[0] == '/' ? common : gitDir + "/" + common;
    }
    return gitDir + "/info/exclude";
}

std::shared_ptr<const IgnoreScope> RepositoryTop(const std::string& excludes)
{
    std::string bytes;
    if (excludes.empty() || !ReadSmallHostFile(excludes, bytes, IgnoreFileMost))
        return nullptr;
    auto scope = std::make_shared<IgnoreScope>(nullptr, Text());
    ParseIgnoreFile(bytes, scope->patterns);
    if (scope->patterns.empty())
        return nullptr;
    scope->Compile();
    return scope;
}

// `outer` with a folder's `.gitignore` and `.ignore` over it (the latter
// the nearer), or `outer` itself where it has neither.
std::shared_ptr<const IgnoreScope> WithFolder(std::shared_ptr<const IgnoreScope> outer,
    const Text& top, const std::string& gitignore, const std::string& ignore)
{
    if (gitignore.empty() && ignore.empty())
        return outer;
    auto scope = std::make_shared<IgnoreScope>(outer, top);
    ParseIgnoreFile(gitignore, scope->patterns);
    ParseIgnoreFile(ignore, scope->patterns);
    if (scope->patterns.empty())
        return outer;
    scope->Compile();
    return scope;
}

// The kind of the `.git` in a host folder: 0 none, 1 a folder, 2 a file.
int DotGitIn(const std::string& host)
{
    struct stat st { };
    if (lstat((host + "/.git").c_str(), &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : S_ISREG(st.st_mode) ? 2 : 0;
}

} // namespace

WalkPlace ChosenPlace(const std::string& chosenHost, const WalkRules& rules)
{
    WalkPlace place;
    if (!rules.ignoreFiles || DotGitIn(chosenHost) != 0)
        return place; // its own listing finds its repository
    // The nearest folder above that holds a `.git` is the repository's top.
    std::vector<std::string> above;
    std::string host = chosenHost;
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    int kind = 0;
    for (;;) {
        const std::size_t slash = host.rfind('/');
        if (slash == std::string::npos || host.size() <= 1)
            return place; // in no repository
        above.push_back(host.substr(slash + 1));
        host = slash == 0 ? std::string("/") : host.substr(0, slash);
        kind = DotGitIn(host == "/" ? std::string() : host);
        if (kind != 0)
            break;
    }
    const std::string topHost = host == "/" ? std::string() : host;
    std::shared_ptr<const IgnoreScope> scope
        = RepositoryTop(ExcludesOf(topHost + "/.git", kind == 2));
    std::string folder = topHost;
    Text top;
    for (auto name = above.rbegin(); name != above.rend(); ++name) {
        std::string gitignore;
        std::string ignore;
        ReadSmallHostFile(folder + "/.gitignore", gitignore, IgnoreFileMost);
        ReadSmallHostFile(folder + "/.ignore", ignore, IgnoreFileMost);
        scope = WithFolder(scope, top, gitignore, ignore);
        folder += "/" + *name;
        top += FromUtf8(*name) + u"/";
    }
    place.scope = std::move(scope);
    place.top = std::move(top);
    return place;
}

WalkPlace PlaceBelow(const WalkPlace& place, const Text& name)
{
    return { place.scope, place.below + name + u"/", place.top + name + u"/" };
}

namespace {

bool Excluded(
    const std::vector<Text>& upperExcluded, const WalkPlace& place, const ListedEntry& entry)
{
    if (upperExcluded.empty())
        return false;
    const bool directory = (entry.attributes & Attr::Directory) != 0;
    const Text name = UpperText(entry.name);
    const Text below = UpperText(place.below) + name;
    for (const Text& given : upperExcluded) {
        // A leading '/' anchors it to the chosen folder: the path alone.
        const bool anchored = given[0] == u'/';
        const TextView glob = TextView(given).substr(anchored ? 1 : 0);
        if ((!anchored && GlobMatches(glob, name)) || GlobMatches(glob, below))
            return true;
        // "dir/**" holds everything in the folder: the folder is not entered.
        if (directory && glob.size() > 3 && glob.compare(glob.size() - 3, 3, u"/**") == 0) {
            const TextView folder = TextView(glob).substr(0, glob.size() - 3);
            if ((!anchored && GlobMatches(folder, name)) || GlobMatches(folder, below))
                return true;
        }
    }
    return false;
}

} // namespace

void LeaveOut(const WalkRules& rules, WalkPlace& place, const DirectoryListing& listing,
    std::vector<ListedEntry>& entries, WalkLeftOut& left)
{
    if (rules.ignoreFiles) {
        bool gitignore = false;
        bool ignore = false;
        const ListedEntry* dotGit = nullptr;
        for (const ListedEntry& e : entries) {
            if (e.name.size() > 10 || e.name.empty() || e.name[0] != u'.')
                continue;
            if (e.name == DotGit)
                dotGit = &e;
            else if (e.name == u".gitignore" && !(e.attributes & Attr::Directory))
                gitignore = true;
            else if (e.name == u".ignore" && !(e.attributes & Attr::Directory))
                ignore = true;
        }
        // A repository's top: the rules of the folders above hold no more.
        if (dotGit) {
            std::string excludes;
            const bool isFile = !(dotGit->attributes & Attr::Directory);
            if (!isFile && listing.ReadSmall(".git/info/exclude", excludes, IgnoreFileMost)) {
                auto scope = std::make_shared<IgnoreScope>(nullptr, Text());
                ParseIgnoreFile(excludes, scope->patterns);
                scope->Compile();
                place.scope = scope->patterns.empty() ? nullptr : std::move(scope);
            } else if (isFile) {
                place.scope = RepositoryTop(ExcludesOf(listing.Host() + "/.git", true));
            } else {
                place.scope = nullptr;
            }
            place.top.clear();
        }
        std::string gitignoreBytes;
        std::string ignoreBytes;
        if (gitignore)
            listing.ReadSmall(".gitignore", gitignoreBytes, IgnoreFileMost);
        if (ignore)
            listing.ReadSmall(".ignore", ignoreBytes, IgnoreFileMost);
        place.scope = WithFolder(place.scope, place.top, gitignoreBytes, ignoreBytes);
    }
    std::vector<Text> upperExcluded;
    for (const Text& glob : rules.excluded)
        if (!glob.empty())
            upperExcluded.push_back(UpperText(glob));
    const IgnoreScope* scope = rules.ignoreFiles ? place.scope.get() : nullptr;
    Text top;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                      [&](const ListedEntry& e) {
                          const bool directory = (e.attributes & Attr::Directory) != 0;
                          if (IsVersionControlName(e.name, directory)) {
                              ++left.versionControl;
                              return true;
                          }
                          if (Excluded(upperExcluded, place, e)) {
                              ++left.ignored;
                              return true;
                          }
                          if (scope) {
                              top.assign(place.top).append(e.name);
                              if (IgnoreScope::Ignores(scope, top, directory)) {
                                  ++left.ignored;
                                  return true;
                              }
                          }
                          return false;
                      }),
        entries.end());
}

Text WalkLeftOutText(const WalkLeftOut& left)
{
    Text text;
    if (left.versionControl > 0)
        text = NumberText(double(left.versionControl))
            + (left.versionControl == 1 ? u" version-control folder was not searched"
                                        : u" version-control folders were not searched");
    if (left.ignored > 0)
        text += (text.empty() ? Text() : Text(u"\r\n")) + NumberText(double(left.ignored))
            + (left.ignored == 1 ? u" file or folder ignored or excluded was not searched"
                                 : u" files and folders ignored or excluded were not searched");
    return text;
}
