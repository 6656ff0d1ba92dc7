#include "batch/walk_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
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

// One line of an ignore file, as git reads it; its glob lies in the text of
// its scope.
struct IgnorePattern {
    std::uint32_t from = 0; // where the glob begins in the scope's text
    std::uint32_t size = 0;
    // Of a glob, how much of it any text it matches begins and ends with:
    // most names fail these before the glob is tried.
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    bool negated = false;
    bool directoryOnly = false;
    bool anchored = false; // holds a slash: matched against the path below its file's folder
    // A literal is the text itself, a suffix all but its leading '*'.
    enum class Kind : std::uint8_t { Literal, Suffix, Glob } kind = Kind::Glob;

    bool Match(const char16_t* chars, TextView name, TextView below) const
    {
        const TextView glob(chars + from, size);
        const TextView text = anchored ? below : name;
        switch (kind) {
        case Kind::Literal:
            return text == glob;
        case Kind::Suffix:
            return text.size() + 1 >= glob.size()
                && text.compare(text.size() + 1 - glob.size(), glob.size() - 1, glob.substr(1))
                == 0;
        case Kind::Glob:
            break;
        }
        return text.size() >= head && text.size() >= tail
            && text.compare(0, head, glob.substr(0, head)) == 0
            && text.compare(text.size() - tail, tail, glob.substr(glob.size() - tail)) == 0
            && GlobMatches(glob, text);
    }
};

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

    bool Empty() const { return patterns_.empty(); }

    // The lines of an ignore file: blank lines and `#` comments left out,
    // trailing blanks dropped unless escaped, `!` negating, a trailing `/`
    // for folders alone, a slash elsewhere anchoring to the file's folder.
    void Read(const std::string& bytes)
    {
        const std::size_t skip = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        // Decoded whole: no character but a line end holds the byte of one.
        Text all;
        DecodeUtf8(bytes.data() + skip, bytes.size() - skip, all);
        text_.reserve(text_.size() + all.size());
        patterns_.reserve(
            patterns_.size() + std::size_t(std::count(all.begin(), all.end(), u'\n')) + 1);
        lasts_.reserve(patterns_.capacity());
        for (std::size_t from = 0; from < all.size();) {
            std::size_t end = all.find(u'\n', from);
            if (end == Text::npos)
                end = all.size();
            const TextView line = TextView(all).substr(from, end - from);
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
            TextView glob = TextView(line).substr(0, keep);
            if (glob.empty() || glob[0] == u'#')
                continue;
            IgnorePattern pattern;
            if (glob[0] == u'!') {
                pattern.negated = true;
                glob.remove_prefix(1);
            }
            if (!glob.empty() && glob.back() == u'/') {
                pattern.directoryOnly = true;
                glob.remove_suffix(1);
            }
            if (glob.empty())
                continue;
            pattern.anchored = glob.find(u'/') != TextView::npos;
            if (pattern.anchored && glob[0] == u'/')
                glob.remove_prefix(1);
            if (!HasWildcard(glob))
                pattern.kind = IgnorePattern::Kind::Literal;
            else if (!pattern.anchored && glob[0] == u'*' && !HasWildcard(glob.substr(1)))
                pattern.kind = IgnorePattern::Kind::Suffix;
            // An escape may stand anywhere: such a glob is tried whole.
            if (pattern.kind == IgnorePattern::Kind::Glob && glob.find(u'\\') == TextView::npos) {
                const std::size_t first = glob.find_first_of(u"*?[");
                const std::size_t last = glob.find_last_of(u"*?[]");
                pattern.head = std::uint32_t(std::min(first, glob.size()));
                // What follows the last wildcard, but a slash right after it,
                // which after a leading "**" may stand for no folder at all.
                std::size_t tailFrom = 0;
                if (last != TextView::npos)
                    tailFrom
                        = last + 1 + (last + 1 < glob.size() && glob[last + 1] == u'/' ? 1 : 0);
                pattern.tail = std::uint32_t(glob.size() - std::min(tailFrom, glob.size()));
            }
            // The last character of any text it matches; 0 where a wildcard
            // may stand there.
            char16_t lastChar = glob.back();
            if ((pattern.kind == IgnorePattern::Kind::Suffix && glob.size() == 1)
                || (pattern.kind == IgnorePattern::Kind::Glob && pattern.tail == 0))
                lastChar = 0;
            pattern.from = std::uint32_t(text_.size());
            pattern.size = std::uint32_t(glob.size());
            text_.append(glob);
            patterns_.push_back(pattern);
            lasts_.push_back(lastChar);
        }
    }

    // Puts the patterns in lists by the character they end with, once, so
    // that an entry is tried against those that can match its name alone,
    // a file against none that take folders alone: the lists hold them the
    // later first.
    void Compile()
    {
        std::vector<std::pair<char16_t, std::uint32_t>> byLast;
        for (std::uint32_t i = 0; i < patterns_.size(); ++i)
            if (lasts_[i] != 0)
                byLast.push_back({ lasts_[i], i });
        std::sort(byLast.begin(), byLast.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second > b.second;
        });
        auto list = [&](auto begin, auto end, auto index, Bucket& bucket) {
            bucket.files = std::uint32_t(lists_.size());
            for (auto at = begin; at != end; ++at)
                if (!patterns_[index(*at)].directoryOnly)
                    lists_.push_back(index(*at));
            bucket.folders = std::uint32_t(lists_.size());
            for (auto at = begin; at != end; ++at)
                lists_.push_back(index(*at));
            bucket.end = std::uint32_t(lists_.size());
        };
        std::vector<std::uint32_t> wild;
        for (std::uint32_t i = std::uint32_t(patterns_.size()); i-- > 0;)
            if (lasts_[i] == 0)
                wild.push_back(i);
        list(
            wild.begin(), wild.end(), [](std::uint32_t i) { return i; }, wild_);
        buckets_.assign(1, Bucket {});
        ascii_.fill(0);
        for (std::size_t at = 0; at < byLast.size();) {
            std::size_t next = at;
            while (next < byLast.size() && byLast[next].first == byLast[at].first)
                ++next;
            const char16_t c = byLast[at].first;
            const std::uint32_t number = std::uint32_t(buckets_.size());
            if (c < 128)
                ascii_[c] = std::uint16_t(number);
            else
                others_.push_back({ c, number });
            buckets_.emplace_back();
            list(
                byLast.begin() + std::ptrdiff_t(at), byLast.begin() + std::ptrdiff_t(next),
                [](const auto& e) { return e.second; }, buckets_.back());
            at = next;
        }
        std::vector<char16_t>().swap(lasts_);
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
            const Bucket& own = scope->BucketOf(last);
            const std::uint32_t* lists = scope->lists_.data();
            const std::uint32_t* e = lists + (directory ? own.folders : own.files);
            const std::uint32_t* const ee = lists + (directory ? own.end : own.folders);
            const std::uint32_t* w
                = lists + (directory ? scope->wild_.folders : scope->wild_.files);
            const std::uint32_t* const we
                = lists + (directory ? scope->wild_.end : scope->wild_.folders);
            const char16_t* chars = scope->text_.data();
            while (e != ee || w != we) {
                const std::uint32_t i = w == we || (e != ee && *e > *w) ? *e++ : *w++;
                const IgnorePattern& p = scope->patterns_[i];
                if (p.Match(chars, name, below))
                    return !p.negated;
            }
        }
        return false;
    }

private:
    // Where a list of patterns lies in `lists_`: those for files from
    // `files`, those for folders from `folders` to `end`.
    struct Bucket {
        std::uint32_t files = 0;
        std::uint32_t folders = 0;
        std::uint32_t end = 0;
    };

    const Bucket& BucketOf(char16_t last) const
    {
        if (last < 128)
            return buckets_[ascii_[last]];
        for (const auto& [c, number] : others_)
            if (c == last)
                return buckets_[number];
        return buckets_[0];
    }

    std::shared_ptr<const IgnoreScope> outer_;
    Text base_; // the folder of its files, below the repository's top, ending in '/'
    Text text_; // the globs, one after another
    std::vector<IgnorePattern> patterns_;
    std::vector<char16_t> lasts_; // each pattern's last character, until compiled
    std::vector<std::uint32_t> lists_;
    Bucket wild_; // the patterns that may end in any character
    std::vector<Bucket> buckets_ { Bucket {} }; // the others, by their last character; 0 none
    std::array<std::uint16_t, 128> ascii_ {}; // the bucket of an ASCII character
    std::vector<std::pair<char16_t, std::uint32_t>> others_; // and of any other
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
    scope->Read(bytes);
    if (scope->Empty())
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
    scope->Read(gitignore);
    scope->Read(ignore);
    if (scope->Empty())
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
                scope->Read(excludes);
                scope->Compile();
                place.scope = scope->Empty() ? nullptr : std::move(scope);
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
                          // A file's test is left to LeaveOutIgnoredFiles.
                          if (scope && directory) {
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

std::int64_t LeaveOutIgnoredFiles(const WalkPlace& place, std::vector<ListedEntry>& entries)
{
    const IgnoreScope* scope = place.scope.get();
    if (scope == nullptr)
        return 0;
    std::int64_t ignored = 0;
    Text top;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                      [&](const ListedEntry& e) {
                          if (e.attributes & Attr::Directory)
                              return false;
                          top.assign(place.top).append(e.name);
                          if (!IgnoreScope::Ignores(scope, top, false))
                              return false;
                          ++ignored;
                          return true;
                      }),
        entries.end());
    return ignored;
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
