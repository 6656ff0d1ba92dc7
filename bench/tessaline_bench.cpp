// Times one real run of the Go button, on the plain controls, over a generated tree (or a
// given one) and reports its throughput and peak memory.
#include "batch/rewrite_pool.h"
#include "batch/run.h"
#include "bench/record_bytes.h"
#include "controls/controls.h"
#include "engine/line_pairs.h"
#include "engine/work_directory.h"
#include "files/listing.h"
#include "files/paths.h"
#include "state/modulo1.h"
#include "state/pair_entry.h"
#include "text/encoding.h"
#include "text/errors.h"
#include "text/text.h"
#include "ui/btn_go.h"
#include "ui/form1.h"
#include "ui/pair_list.h"
#include "ui/plain_form1.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct PairArg {
    std::string find;
    std::string repl;
};

// The defaults are repeated in brackets in UsageText, and the two have to be changed together. As
// they stand they make 200 * 100 = 20000 files and 1.2 million lines. `pairs` starts empty because
// Parse has to tell whether any --pair was given before it fills in its own.
struct Options {
    long dirs = 200;
    long files = 100;
    long lines = 60;
    long width = 80;
    double matchShare = 0.2;
    double fileShare = 1;
    bool lf = false;
    std::uint64_t seed = 1;
    std::string tree;
    std::string generateOnly;
    bool keep = false;
    bool preview = false;
    bool skipIgnored = false; // the window's "Skip ignored files" ticked
    bool regex = false; // the window's "Regular expressions" ticked
    long singleFileMb = 0;
    long workers = 0; // 0: as the machine says
    bool noUndo = false;
    std::string state; // the XDG state directory; empty: one in the scratch directory
    std::string mask = "*.htm";
    std::vector<PairArg> pairs;
    MatchOptions how; // of every pair
    // The encoding the generated files are written in, with words beyond
    // ASCII among the rest: UTF-8, UTF-16LE, UTF-16BE or an 8-bit code page
    // (then also the run's `CodePage :`); empty: ASCII as ever.
    std::string codePage;
};

const char* const UsageText = R"(usage: tessaline_bench [options]
  Generates a tree (unless --tree), runs the Go button over it headless and
  prints the run's wall time, files/s, MB/s and peak memory.

  --dirs N            directories to generate (200)
  --files N           files per directory (100)
  --lines N           lines per file (60)
  --width N           mean line length in bytes, line end excluded (80)
  --match-share F     fraction of lines holding a find text (0.2), in the
                      files that hold any
  --file-share F      fraction of a tree's files that hold any find text
                      (1), spread evenly over the tree
  --line-end E        the line end written: crlf or lf (crlf)
  --seed N            generator seed (1)
  --pair FIND=REPL    a pair; repeat for more (default: Widget=Gadget,
                      colour=color, Lorem=LOREM)
  --mask MASK         file mask of the run ("*.htm")
  --tree DIR          run over DIR instead of generating; DIR IS REWRITTEN
  --generate-only DIR write the tree (or, with --single-file-mb, DIR/big.htm)
                      to DIR, which must be new or empty, and stop
  --keep              keep the generated tree; its path is printed
  --preview           run Preview instead of Go: nothing is written
  --skip-ignored      tick "Skip ignored files": the tree's ignore files are
                      honoured (the input counted is still every file)
  --regex             tick "Regular expressions": every find text is a pattern
  --keep-case         tick "Keep case": a replacement takes the case shape of
                      what it replaces
  --match-case        every pair finds its text in its own case only
  --whole-word        every pair finds its text only as a whole word
  --all-in-line       every pair replaces each occurrence in a line, not the first
  --single-file-mb N  one file of N MiB of lines instead of a tree
  --code-page NAME    write the generated files in NAME, words beyond ASCII
                      among the rest: UTF-8, UTF-16LE, UTF-16BE (behind a
                      BOM) or an 8-bit code page, which is then the run's
                      CodePage too (the files declare none)
  --workers N         workers of the run, 1 to 16 (one per core)
  --no-undo           keep no old files for Undo (to measure what keeping costs)
  --state DIR         the state directory of the undo store (XDG_STATE_HOME);
                      by default one in the temporary directory. Given the same
                      DIR each time, each run replaces the run before, as a
                      user's next Go does
Drive c: (the work directory) is a temporary directory, never $HOME.
)";

// Thrown, not exited, so that the scratch directory is still removed.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it lets callers go straight on after a failed check without a return of their
// own.
[[noreturn]] void Usage(const std::string& why) { throw UsageError(why); }

// Takes the whole argument or refuses it: an empty value, trailing characters as in "12x", a
// number too large for long and one below `least` all end in Usage.
long NumberArg(const std::string& name, const char* value, long least)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    long n = std::strtol(value, &end, 10);
    if (errno || !*value || *end || n < least)
        Usage(name + " wants a whole number >= " + std::to_string(least));
    return n;
}

// Goes through the arguments from left to right: a later value replaces an earlier one, while each
// --pair adds to the list. The checks on pairs and on options that exclude each other wait until
// the loop is done, so they do not depend on the order given and also cover the default pairs.
Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves `i` on to the value, so that the loop's own step then reaches the next option. It
        // must be called just once for each option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage(a + " wants a value");
            return argv[++i];
        };
        if (a == "--dirs")
            o.dirs = NumberArg(a, value(), 1);
        else if (a == "--files")
            o.files = NumberArg(a, value(), 1);
        else if (a == "--lines")
            o.lines = NumberArg(a, value(), 1);
        else if (a == "--width")
            o.width = NumberArg(a, value(), 0);
        else if (a == "--seed")
            o.seed = std::uint64_t(NumberArg(a, value(), 0));
        else if (a == "--single-file-mb")
            o.singleFileMb = NumberArg(a, value(), 1);
        else if (a == "--workers") {
            // The least is 1, so the 0 that leaves the count to the machine comes only from
            // leaving the option out.
            o.workers = NumberArg(a, value(), 1);
            if (o.workers > MostWorkers)
                Usage("--workers wants a whole number from 1 to 16");
        } else if (a == "--match-share") {
            const char* v = value();
            char* end = nullptr;
            o.matchShare = std::strtod(v, &end);
            // The range is tested in the positive and then negated, because strtod also reads
            // "nan": both comparisons are false for it, so it is refused here. `v < 0 || v > 1`
            // would let it through.
            if (!*v || *end || !(o.matchShare >= 0 && o.matchShare <= 1))
                Usage("--match-share wants a number from 0 to 1");
        } else if (a == "--file-share") {
            const char* v = value();
            char* end = nullptr;
            o.fileShare = std::strtod(v, &end);
            if (!*v || *end || !(o.fileShare >= 0 && o.fileShare <= 1))
                Usage("--file-share wants a number from 0 to 1");
        } else if (a == "--line-end") {
            const std::string v = value();
            if (v != "crlf" && v != "lf")
                Usage("--line-end wants crlf or lf");
            o.lf = v == "lf";
        } else if (a == "--pair") {
            std::string p = value();
            // The first '=' divides, so "a=b=c" finds "a" and puts "b=c". "a=" is accepted and
            // replaces with nothing, but "=b" is refused.
            std::size_t eq = p.find('=');
            if (eq == std::string::npos || eq == 0)
                Usage("--pair wants FIND=REPL with a non-empty FIND");
            o.pairs.push_back({ p.substr(0, eq), p.substr(eq + 1) });
        } else if (a == "--code-page") {
            o.codePage = value();
            // The three Unicode names are settled by comparison, and only another name is put to
            // CheckCodePage. An empty name given here is not taken for the default but has to pass
            // that check.
            const bool known = o.codePage == "UTF-8" || o.codePage == "UTF-16LE"
                || o.codePage == "UTF-16BE" || CheckCodePage(o.codePage) == CodePageFit::Usable;
            if (!known)
                Usage("--code-page wants UTF-8, UTF-16LE, UTF-16BE or an 8-bit code page: "
                    + o.codePage);
        } else if (a == "--mask")
            o.mask = value();
        else if (a == "--tree")
            o.tree = value();
        else if (a == "--generate-only")
            o.generateOnly = value();
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--no-undo")
            o.noUndo = true;
        else if (a == "--state")
            o.state = value();
        else if (a == "--preview")
            o.preview = true;
        else if (a == "--skip-ignored")
            o.skipIgnored = true;
        else if (a == "--regex")
            o.regex = true;
        else if (a == "--keep-case")
            o.how.keepCase = true;
        else if (a == "--match-case")
            o.how.matchCase = true;
        else if (a == "--whole-word")
            o.how.wholeWord = true;
        else if (a == "--all-in-line")
            o.how.allInLine = true;
        else if (a == "--help" || a == "-h") {
            // Leaving by exit skips destructors, which is harmless at this point: Main makes its
            // Scratch only after Parse has returned.
            std::fputs(UsageText, stdout);
            std::exit(0);
        } else
            Usage("unknown option " + a);
    }
    if (o.pairs.empty())
        o.pairs = { { "Widget", "Gadget" }, { "colour", "color" }, { "Lorem", "LOREM" } };
    // The pair list stores fixed fields; refuse what would not survive them.
    for (const PairArg& p : o.pairs) {
        Text f = FromUtf8(p.find), r = FromUtf8(p.repl);
        // The sizes are counted in char16_t units, not in UTF-8 bytes: an accented letter takes
        // one although it is two bytes on the command line, and a character outside the basic
        // plane takes two.
        if (f.size() > Modulo1::FieldWidth || r.size() > Modulo1::FieldWidth)
            Usage("a find or replace text is longer than 35 characters: " + p.find);
        // RunGo joins the two texts with " | " into one list entry, so a find text that held the
        // separator would make the place of the split ambiguous.
        if (f.find(u" | ") != Text::npos || TrimBlanks(f) != f || TrimBlanks(r) != r)
            Usage("a find or replace text holds \" | \" or leading/trailing blanks: " + p.find);
    }
    // --tree brings its own files, so options that only steer what is generated and where cannot
    // go with it. --generate-only together with --single-file-mb is allowed and writes the one
    // file.
    if (!o.tree.empty() && (!o.generateOnly.empty() || o.singleFileMb > 0))
        Usage("--tree excludes --generate-only and --single-file-mb");
    return o;
}

// ---- Generation ------------------------------------------------------------------

struct Rng {
    // The whole state. Each draw adds a fixed step to it and mixes a copy, using only unsigned
    // 64-bit arithmetic that wraps by definition, so a seed gives the same sequence on any
    // machine.
    std::uint64_t s;
    std::uint64_t Next()
    {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n = 0 it gives 0 without a draw, so the sequence does not move on.
    std::uint64_t Below(std::uint64_t n) { return n ? Next() % n : 0; }
    // The top 53 bits, as many as a double holds exactly, scaled into 0 up to but not including 1.
    // Because 1 cannot come out, `Unit() < share` is true for every draw at a share of 1 and for
    // none at a share of 0.
    double Unit() { return double(Next() >> 11) * 0x1.0p-53; }
};

// Changes ASCII letters only. The bytes of longer UTF-8 sequences lie outside A to Z, so they pass
// unchanged and the sequences stay whole.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return s;
}

// Lines of html-ish ASCII; a match line holds one find text in some case.
class LineMaker {
public:
    // Fills the pools that Append draws from. The find texts go in first, because they decide
    // which filler words and tags are kept. Words are later drawn by index, so a change to a list,
    // or to the pairs, changes the text that a given seed produces.
    explicit LineMaker(const Options& o)
        : width_(o.width)
        , share_(o.matchShare)
        , end_(o.lf ? "\n" : "\r\n")
    {
        for (const PairArg& p : o.pairs)
            finds_.push_back(p.find);
        static const char* const words[] = { "the", "quick", "page", "item", "section", "content",
            "table", "header", "footer", "menu", "link", "image", "price", "order", "customer",
            "service", "product", "delivery", "stock", "report", "summary", "archive", "ipsum",
            "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "eiusmod", "tempor",
            "incididunt", "labore", "magna", "aliqua", "veniam", "nostrud", "exercitation",
            "ullamco", "laboris", "nisi", "aliquip", "commodo", "consequat", "2024", "17", "&amp;",
            "&nbsp;", "<b>new</b>", "<br>", "<em>note</em>", "<img src=\"pic.gif\" alt=\"\">" };
        static const char* const tags[][2]
            = { { "<p>", "</p>" }, { "<li>", "</li>" }, { "<td>", "</td>" },
                  { "<div class=\"box\">", "</div>" }, { "<a href=\"next.htm\">", "</a>" },
                  { "<span class=\"hl\">", "</span>" }, { "<h2>", "</h2>" } };
        // Filler must never match by itself, or the match share would lie.
        auto clean = [&](const std::string& s) {
            // Compares without regard to ASCII case and anywhere inside the word: the find text
            // "age" drops both "page" and "image" from the filler.
            std::string l = Lower(s);
            for (const std::string& f : finds_)
                if (l.find(Lower(f)) != std::string::npos)
                    return false;
            return true;
        };
        for (const char* w : words)
            if (clean(w))
                words_.push_back(w);
        // Written in the file's encoding at the end (Recoder); only those
        // the code page holds.
        static const char* const wide[]
            = { "caf\xC3\xA9", "na\xC3\xAFve", "\xC3\xA4rger", "se\xC3\xB1or",
                  "stra\xC3\x9F"
                  "e",
                  "fa\xC3\xA7"
                  "ade",
                  "cr\xC3\xA8me", "d\xC3\xA9j\xC3\xA0", "\xC5\xBElu\xC5\xA5",
                  "\xC5\x82\xC3\xB3"
                  "d\xC5\xBA" };
        if (!o.codePage.empty()) {
            CodePageCodec codec;
            // rfind with position 0 tests for a prefix. The Unicode encodings hold every word of
            // the list, so only an 8-bit page needs the codec to say which words it can encode.
            const bool page = o.codePage.rfind("UTF-", 0) != 0;
            if (page)
                codec.Use(o.codePage);
            for (const char* w : wide)
                if (clean(w) && (!page || codec.CanEncode(FromUtf8(w))))
                    words_.push_back(w);
        }
        for (const auto& t : tags)
            if (clean(t[0]) && clean(t[1]))
                tags_.push_back({ t[0], t[1] });
        // When the find texts have ruled out all the filler, something must remain: Append indexes
        // the pools with Below(size), which would read past the end of an empty one. The tags
        // below need the same.
        if (words_.empty())
            words_.push_back("zq");
        if (tags_.empty())
            tags_.push_back({ "", "" });
    }

    // Appends one line and its line end; true if it holds a find text, which
    // only a line of a file that `mayMatch` can.
    bool Append(Rng& rng, std::string& out, bool mayMatch = true)
    {
        // The draw is made before `mayMatch` is looked at, so a line that the share leaves plain
        // comes out the same in both kinds of file, given the same state of the generator.
        const bool match = !finds_.empty() && rng.Unit() < share_ && mayMatch;
        // Half the width plus 0 to the whole width, which averages out at the width: 80 gives
        // lengths from 40 to 120. The tags are counted in this length, the line end is not.
        const std::size_t target
            = std::size_t(width_ / 2 + long(rng.Below(std::uint64_t(width_ + 1))));
        const auto& tag = tags_[rng.Below(tags_.size())];
        std::size_t start = out.size();
        out += tag.first;
        const std::size_t body = out.size();
        // What the tags leave of the target, in bytes. With "<p>" and "</p>" and a target of 80
        // that is 73. Where the tags alone fill the line it is 1, which avoids wrapping the
        // unsigned subtraction and leaves offset 0 as the only choice.
        const std::size_t room = target > tag.first.size() + tag.second.size()
            ? target - tag.first.size() - tag.second.size()
            : 1;
        // The find text goes in at the first word boundary at or after this point, so matches are
        // spread over the line instead of gathering at its start.
        const std::size_t matchAt = body + rng.Below(room);
        bool placed = !match;
        auto add = [&](const std::string& w) {
            if (out.size() > body)
                out += ' ';
            out += w;
        };
        // Words are added whole until the target is reached, so a line can run over it by part of
        // a word.
        while (out.size() - start + tag.second.size() < target) {
            if (!placed && out.size() >= matchAt) {
                add(MatchWord(rng));
                placed = true;
            } else {
                add(words_[rng.Below(words_.size())]);
            }
        }
        // The loop may end before it reaches `matchAt`, or may not run at all for a short target.
        // Adding the text here keeps the promise that a line counted as a match holds one.
        if (!placed)
            add(MatchWord(rng));
        out += tag.second;
        out += end_;
        return match;
    }

private:
    // Picks one find text and one of five shapes with equal chance: as given, lower, upper,
    // capitalised, or each letter's case drawn by itself. "Widget" can thus become "widget",
    // "WIDGET" or "wIdGEt". Bytes that are not ASCII letters stay as they are.
    std::string MatchWord(Rng& rng)
    {
        std::string w = finds_[rng.Below(finds_.size())];
        switch (rng.Below(5)) {
        case 0:
            break; // as given
        case 1:
            w = Lower(w);
            break;
        case 2:
            for (char& c : w)
                if (c >= 'a' && c <= 'z')
                    c = char(c - 32);
            break;
        case 3:
            w = Lower(w);
            if (!w.empty() && w[0] >= 'a' && w[0] <= 'z')
                w[0] = char(w[0] - 32);
            break;
        default:
            for (char& c : w)
                if (rng.Below(2) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                    c = char(c ^ 0x20);
            break;
        }
        return w;
    }

    long width_;
    double share_;
    std::string end_;
    std::vector<std::string> finds_;
    std::vector<std::string> words_;
    std::vector<std::pair<std::string, std::string>> tags_;
};

// The generated UTF-8 in the encoding of --code-page, a chunk of whole
// lines at a time; the BOM of UTF-16 before the first.
class Recoder {
public:
    // At most one of `utf16_` and `page_` becomes true. With neither, for an empty name or UTF-8,
    // the call operator hands the bytes through.
    explicit Recoder(const std::string& name)
        : bigEndian_(name == "UTF-16BE")
        , utf16_(name == "UTF-16LE" || bigEndian_)
        , page_(!name.empty() && name != "UTF-8" && !utf16_)
    {
        if (page_)
            codec_.Use(name);
    }
    // `bytes` in the encoding; `first`: the file's first chunk.
    const std::string& operator()(const std::string& bytes, bool first)
    {
        // This returns the caller's own string, while the path below returns `out_`, which the
        // next call overwrites. Either way the result is to be used before the next chunk is made.
        if (!utf16_ && !page_)
            return bytes;
        text_.clear();
        // Each chunk is decoded by itself with nothing carried over, so a chunk must not end
        // inside a character.
        DecodeUtf8(bytes.data(), bytes.size(), text_);
        out_ = first && utf16_ ? (bigEndian_ ? "\xFE\xFF" : "\xFF\xFE") : "";
        if (utf16_)
            EncodeUtf16(text_.data(), text_.size(), bigEndian_, out_);
        else
            codec_.Encode(text_.data(), text_.size(), out_);
        return out_;
    }

private:
    // Members are initialised in the order they are declared here, and each of these flags is
    // worked out from the ones before it, so the order of the three must stay.
    const bool bigEndian_;
    const bool utf16_;
    const bool page_;
    CodePageCodec codec_;
    Text text_;
    std::string out_;
};

void WriteWhole(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    // write may take only part of the bytes, so the loop goes on from what was taken. A call
    // interrupted by a signal is simply repeated.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            // Kept before close, which may set errno itself and hide the reason of the failed
            // write.
            int e = errno;
            close(fd);
            throw std::runtime_error(path + ": " + std::strerror(e));
        }
        done += std::size_t(put);
    }
    // Some file systems report a failed write only on closing, so the result counts here as well.
    if (close(fd) != 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
}

// Totals of what was generated. `bytes` counts the bytes as written, after the Recoder and with
// any BOM; `matchFiles` counts files in which a line really got a find text, which can be fewer
// than were allowed one.
struct Generated {
    std::uint64_t files = 0;
    std::uint64_t matchFiles = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t matchLines = 0;
};

void PrintGenerated(const char* what, const Generated& g, double seconds)
{
    std::printf("generated %s: %llu files (%llu with a find text, %.1f%%), %llu lines (%llu with a "
                "find text, %.1f%%), %.1f MB, in %.2f s\n",
        what, (unsigned long long)g.files, (unsigned long long)g.matchFiles,
        g.files ? 100.0 * double(g.matchFiles) / double(g.files) : 0.0, (unsigned long long)g.lines,
        (unsigned long long)g.matchLines,
        g.lines ? 100.0 * double(g.matchLines) / double(g.lines) : 0.0, double(g.bytes) / 1e6,
        seconds);
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// root/secSS/dirDDDD/pageFFFF.htm, twenty directories a section: two levels.
// Every file has its own seed, so a file's content never depends on the others.
// The files that may hold find texts are spread evenly: file k (counted over
// the tree) is one when k * share and (k + 1) * share have different whole
// parts, so exactly the share's whole part of them are.
Generated GenerateTree(const Options& o, const fs::path& root)
{
    auto t0 = std::chrono::steady_clock::now();
    // One maker and one recoder serve the whole tree: the pools are built once and the buffers
    // keep their capacity from file to file.
    LineMaker maker(o);
    Recoder recode(o.codePage);
    Generated g;
    std::string content;
    char name[64];
    for (long d = 0; d < o.dirs; ++d) {
        // Directory 45 becomes sec02/dir0045. The buffer is used again for the file names below,
        // which is fine because `dir` has its own copy by then.
        std::snprintf(name, sizeof name, "sec%02ld/dir%04ld", d / 20, d);
        fs::path dir = root / name;
        fs::create_directories(dir);
        for (long f = 0; f < o.files; ++f) {
            // The directory in the upper 32 bits and the file in the lower give each file a number
            // of its own: directory 1, file 2 is 0x100000002. The run's seed is mixed in by the
            // exclusive or.
            Rng rng { o.seed * 0x100000001B3ull ^ (std::uint64_t(d) << 32 | std::uint64_t(f)) };
            rng.Next();
            content.clear();
            const double k = double(d * o.files + f);
            // At a share of 0.25 the files k = 0, 1 and 2 stay below 1 and are plain, while k = 3
            // goes from 0.75 to 1.0 and may match; so does every fourth file after it. A share of
            // 1 lets every file match.
            const bool mayMatch = std::floor((k + 1) * o.fileShare) > std::floor(k * o.fileShare);
            std::uint64_t matches = 0;
            for (long l = 0; l < o.lines; ++l)
                matches += maker.Append(rng, content, mayMatch);
            g.matchLines += matches;
            // Adds 1 or 0. A file that may match but whose lines all came out plain is not
            // counted.
            g.matchFiles += matches > 0;
            std::snprintf(name, sizeof name, "page%04ld.htm", f);
            // A whole file is a single chunk here, so it is the first one each time and gets the
            // BOM where there is one.
            const std::string& bytes = recode(content, true);
            WriteWhole((dir / name).string(), bytes);
            ++g.files;
            g.lines += std::uint64_t(o.lines);
            g.bytes += bytes.size();
        }
    }
    PrintGenerated("tree", g, Since(t0));
    return g;
}

// Writes lines from one generator until the size asked for is reached; the last line is kept
// whole, so the file ends at or a little past it. `mayMatch` is left at its default, so
// --file-share has no effect on a single file.
Generated GenerateSingle(const Options& o, const fs::path& file)
{
    auto t0 = std::chrono::steady_clock::now();
    LineMaker maker(o);
    Recoder recode(o.codePage);
    Generated g;
    // Shifting by 20 turns MiB into bytes: 3 becomes 3145728.
    const std::uint64_t want = std::uint64_t(o.singleFileMb) << 20;
    Rng rng { o.seed };
    std::string chunk;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error(file.string() + ": cannot create");
    while (g.bytes < want) {
        chunk.clear();
        // Chunks of about 4 MiB keep the memory small whatever the size of the file. In plain
        // ASCII, 10 MiB goes out as two chunks of 4 MiB and one of about 2.
        while (chunk.size() < (4u << 20) && g.bytes + chunk.size() < want) {
            g.matchLines += maker.Append(rng, chunk);
            ++g.lines;
        }
        // No bytes have been counted only before the first chunk, so a BOM is written once.
        const std::string& bytes = recode(chunk, g.bytes == 0);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        g.bytes += bytes.size();
    }
    // Closed by hand, so that a failure to flush the last bytes shows in the test below instead of
    // being lost in the destructor.
    out.close();
    if (!out)
        throw std::runtime_error(file.string() + ": write failed");
    g.files = 1;
    g.matchFiles = g.matchLines > 0;
    PrintGenerated("single file", g, Since(t0));
    return g;
}

// ---- Measurement -------------------------------------------------------------------

// What the run will read: the plain, non-hidden files that the mask takes,
// in the directory and all below it (links are not followed, as in the run).
struct Input {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Measures the input on its own, apart from the run's walk, for the throughput; Main calls it
// again afterwards for the size of the output.
Input CountInput(const fs::path& root, const std::string& mask)
{
    Input in;
    const Text m = FromUtf8(mask);
    std::error_code ec;
    // Folders that may not be opened are passed over. Any other failure ends the walk without
    // throwing, and what was counted until then is returned.
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The link test has to come first, because is_regular_file follows a link and would accept
        // one that leads to a plain file.
        if (it->is_symlink(ec) || !it->is_regular_file(ec))
            continue;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !MatchesMask(FromUtf8(name), m))
            continue;
        ++in.files;
        in.bytes += it->file_size(ec);
    }
    return in;
}

// The colon is checked so that a key does not match a longer name that begins with it. atol skips
// the blanks and stops before the unit; -1 stands for a key that was not found.
long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Makes VmHWM start again from the current RSS, so that it shows the run's peak.
bool ResetPeakRss()
{
    // The file may be missing or the write refused. False then makes Report leave out the run's
    // own peak, which would otherwise include the generating of the tree.
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// What Report prints. RunGo fills it except for `undo`, `state` and `storeWait`, which Main adds
// once the removal of the run before has ended. The -1 in the memory fields means not known.
struct RunResult {
    double wall = 0;
    double user = 0;
    double sys = 0;
    long minorFaults = 0;
    long rssBeforeKb = -1;
    long hwmAfterKb = -1;
    bool peakReset = false;
    long maxRssKb = 0;
    std::string summary;
    std::vector<std::string> boxes;
    std::size_t changedFiles = 0;
    std::size_t recordBytes = 0;
    bool undo = false;
    std::string state;
    double storeWait = 0; // after the run, until the run before was removed
};

// The run of Form1::RunOver, its pairs taking the options given.
void RunWithOptions(const Options& o)
{
    // The boxes and the shared counters are put back by hand, so that this run does not start from
    // figures left behind.
    Form1::XFileDone->SetText(u"0");
    Form1::XDirDone->SetText(u"0");
    Form1::XMessage->SetText(Text());
    Modulo1::ChangedCount = 0;
    Modulo1::SkippedCount = 0;
    Modulo1::PairCount = float(Form1::ListBox1->ListCount());
    RunRequest request;
    // The index is a float as the pair count is; whole numbers of this size are exact in it, so
    // the loop meets each entry once.
    for (float j = 0; j < Modulo1::PairCount; ++j) {
        const Text find = Form1::fncGetFind(j);
        Text error;
        if (find.empty())
            continue;
        // A pair that cannot be made, such as one with a faulty pattern, is told on standard error
        // and left out, and the run goes on with the others.
        if (std::optional<ReplacePair> pair
            = PairOf(find, Form1::fncGetReplace(j), o.how, o.regex, error))
            request.pairs.push_back(std::move(*pair));
        else
            std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    }
    request.directory = Form1::Dir1->Path();
    request.mask = Form1::XExtention->GetText();
    request.preview = o.preview;
    request.skipIgnored = o.skipIgnored;
    Form1::XMessage->SetVisible(false);
    RunTree(request, Form1::WindowRun());
}

// Sets up the plain form, runs it once and takes the measurements around the run. The drives, the
// environment and the current directory must have been set by Main before. It hooks the message
// sink and the program's end, and unhooks both before returning.
RunResult RunGo(const Options& o, const Text& windowsDir)
{
    RunResult r;
    // Message boxes are collected for the report instead of being shown. The lambda refers to the
    // local `r`, so it must not stay in place after this function.
    SetMessageSink([&r](const Text& prompt, const Text& title) {
        r.boxes.push_back((title.empty() ? std::string() : ToUtf8(title) + ": ") + ToUtf8(prompt));
    });
    // A request to end the program does nothing here, so the benchmark still reaches its report.
    SetEndProgram([] {});
    Modulo1::ResetSharedState();
    std::unique_ptr<PlainForm1> form = CreatePlainForm1();
    // Comes before the pairs, the folder and the mask are filled in, so that the options given
    // have the last word over what loading sets.
    Form1::Form_Load();
    for (const PairArg& p : o.pairs) {
        // JoinedPairEntry takes no arguments: it works on these shared fields, so they have to be
        // set before each call.
        Modulo1::strSeparator = u" | ";
        Modulo1::strFind = FromUtf8(p.find);
        Modulo1::strRepl = FromUtf8(p.repl);
        Form1::ListBox1->AddItem(JoinedPairEntry());
    }
    Form1::Dir1->SetPath(windowsDir);
    Form1::XExtention->SetText(FromUtf8(o.mask));
    Form1::ChkSkipIgnored->SetValue(o.skipIgnored);
    // Files in a code page declare none: the run reads them in it.
    if (o.codePage != "UTF-8" && o.codePage.rfind("UTF-16", 0) != 0)
        Modulo1::strCodePage = o.codePage;

    rusage before {}, after {};
    getrusage(RUSAGE_SELF, &before);
    // The peak is set back first and the RSS read next, so that their difference after the run
    // belongs to the run. The clock starts last, which keeps these reads out of the wall time.
    r.peakReset = ResetPeakRss();
    r.rssBeforeKb = StatusKb("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    // Any of these three options sends the run through RunWithOptions, which hands them to PairOf
    // for every pair; without them the form's own RunOver is what gets timed.
    if (o.how.matchCase || o.how.wholeWord || o.how.allInLine)
        RunWithOptions(o);
    else
        Form1::RunOver(o.preview);
    // The clock is read before anything else, so that the readings below do not add to it.
    r.wall = Since(t0);
    r.hwmAfterKb = StatusKb("VmHWM");
    getrusage(RUSAGE_SELF, &after);
    r.user = Seconds(after.ru_utime) - Seconds(before.ru_utime);
    r.sys = Seconds(after.ru_stime) - Seconds(before.ru_stime);
    r.minorFaults = after.ru_minflt - before.ru_minflt;
    // The other figures are running totals and are subtracted, but this one is a peak for the
    // whole process, generating included, and no difference can be taken from it.
    r.maxRssKb = after.ru_maxrss;
    // The message and the record are copied into `r` while the form still exists; it is destroyed
    // a few lines below.
    r.summary = ToUtf8(Form1::XMessage->GetText());
    if (const RunRecord* run = Form1::LastRun()) {
        r.changedFiles = run->changes.size();
        r.recordBytes = RecordBytes(*run);
    }

    // Clearing up comes after the timing, and a failure in it is dropped so that the figures
    // already taken are still reported.
    try {
        RemoveWorkDirectory();
    } catch (const TessError&) {
    }
    form.reset();
    SetMessageSink(nullptr);
    SetEndProgram(nullptr);
    return r;
}

// Puts two blanks before each line and turns CR LF into LF: "a\r\nb" becomes "  a\n  b". A CR that
// no LF follows is kept.
std::string Indented(std::string s)
{
    std::string out = "  ";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        out += s[i];
        if (s[i] == '\n')
            out += "  ";
    }
    return out;
}

void Report(const Options& o, const Input& in, const Input& outAfter, const RunResult& r)
{
    std::printf("pairs:");
    for (const PairArg& p : o.pairs)
        std::printf(" \"%s\" -> \"%s\";", p.find.c_str(), p.repl.c_str());
    std::printf(" mask %s%s%s%s%s\n", o.mask.c_str(), o.how.matchCase ? "; match case" : "",
        o.how.wholeWord ? "; whole words" : "", o.how.allInLine ? "; every occurrence" : "",
        o.skipIgnored ? "; ignored files skipped" : "");
    if (o.regex || o.how.keepCase)
        std::printf("%s%s\n", o.regex ? "regular expressions" : "",
            o.how.keepCase ? (o.regex ? "; keep case" : "keep case") : "");
    std::printf("input: %llu files, %.1f MB; output %.1f MB\n", (unsigned long long)in.files,
        double(in.bytes) / 1e6, double(outAfter.bytes) / 1e6);
    std::printf("run (%s only): %.3f s wall, %.3f s user, %.3f s system, %ld minor faults\n",
        o.preview ? "Preview" : "BtnGo_Click", r.wall, r.user, r.sys, r.minorFaults);
    // Counts every file the mask takes, changed or not: 20000 files in 0.5 s are 40000 files/s. A
    // wall time of 0 gives 0 instead of a division by zero.
    const double fps = r.wall > 0 ? double(in.files) / r.wall : 0;
    const double mbps = r.wall > 0 ? double(in.bytes) / 1e6 / r.wall : 0;
    // Two decimals below 100 files/s and none above, so that one large file taking 3 s shows as
    // 0.33 and not as 0.
    std::printf("throughput: %.*f files/s, %.1f MB/s of input (1 MB = 10^6 bytes)\n",
        fps < 100 ? 2 : 0, fps, mbps);
    std::printf("peak memory: ru_maxrss %.1f MiB (whole process)", double(r.maxRssKb) / 1024);
    long increase = -1;
    if (r.peakReset && r.rssBeforeKb >= 0 && r.hwmAfterKb >= 0) {
        // Held at 0 or above, because -1 in the last line means that the peak is not known.
        increase = std::max(0L, r.hwmAfterKb - r.rssBeforeKb);
        std::printf("; during the run VmHWM %.1f MiB, %.1f MiB above the RSS at its start\n",
            double(r.hwmAfterKb) / 1024, double(increase) / 1024);
    } else {
        std::printf("; the peak of the run alone is unknown (clear_refs refused)\n");
    }
    std::printf("changed files kept for the changes window: %zu, %.2f MiB of records (%.0f bytes a "
                "file)\n",
        r.changedFiles, double(r.recordBytes) / 1048576,
        r.changedFiles ? double(r.recordBytes) / double(r.changedFiles) : 0.0);
    if (r.undo)
        std::printf("undo store: on, under %s; the run before was removed %.3f s after the run\n",
            r.state.c_str(), r.storeWait);
    else
        std::printf("undo store: off\n");
    std::printf("summary:\n%s\n", Indented(r.summary).c_str());
    if (r.boxes.empty())
        std::printf("message boxes: none\n");
    for (const std::string& b : r.boxes)
        std::printf("message box:\n%s\n", Indented(b).c_str());
    // The main figures once more as key=value on one line, which a script can find by its first
    // word. The numbers are plain, without the scaling to MiB used above, except mb_per_s.
    std::printf(
        "RESULT run_seconds=%.6f user_seconds=%.3f system_seconds=%.3f files=%llu input_bytes=%llu "
        "files_per_s=%.1f mb_per_s=%.2f maxrss_kb=%ld run_peak_increase_kb=%ld undo=%d "
        "store_wait_seconds=%.3f\n",
        r.wall, r.user, r.sys, (unsigned long long)in.files, (unsigned long long)in.bytes, fps,
        mbps, r.maxRssKb, increase, r.undo ? 1 : 0, r.storeWait);
}

// The temporary directory of one invocation: drive c:, and the generated tree.
struct Scratch {
    std::string root;
    bool keep = false;
    // mkdtemp fills in the unique name in place, so `root` is set only after it has succeeded. If
    // it throws, the object was never made and no destructor runs.
    Scratch()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaline-bench-XXXXXX";
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
        root = templ;
    }
    // Runs on every way out of Main once the object exists, a thrown error included. Main sets
    // `keep` only at its very end, so a run that fails is removed even with --keep.
    ~Scratch()
    {
        if (keep)
            return;
        // Out of the directory before removing it; a failure changes nothing.
        if (chdir("/") != 0) { }
        // The form with an error code is used because a destructor must not throw, least of all
        // while another error is on its way.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Parses, makes or finds the tree, counts it, runs over it, counts it again and reports. The
// drives, the environment and the current directory are set before the run, because the run finds
// its files through them.
int Main(int argc, char** argv)
{
    const Options o = Parse(argc, argv);

    // Handled before the Scratch is made, so generating alone needs no temporary directory and
    // touches only the one given.
    if (!o.generateOnly.empty()) {
        fs::path dir = o.generateOnly;
        std::error_code ec;
        if (fs::exists(dir, ec) && !fs::is_empty(dir, ec))
            Usage("--generate-only wants a new or empty directory: " + o.generateOnly);
        fs::create_directories(dir);
        if (o.singleFileMb > 0)
            GenerateSingle(o, dir / "big.htm");
        else
            GenerateTree(o, dir);
        return 0;
    }

    Scratch scratch;
    // Without --workers this passes 0, which leaves the count to TESSALINE_WORKERS or else to the
    // cores.
    SetWorkerCount(std::int32_t(o.workers));
    // Nothing of the run may touch the real home.
    setenv("HOME", scratch.root.c_str(), 1);
    const fs::path home = fs::path(scratch.root) / "home";
    fs::create_directories(home);
    SetDriveRoot(u'c', home.string());
    // The default lies inside the scratch directory and goes with it. A directory given with
    // --state lies elsewhere and lasts, so the next run finds this run's old files in it.
    const std::string state = o.state.empty() ? scratch.root + "/state" : o.state;
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    SetUndoKeeping(!o.noUndo);
    // Where default.txt would be read: there is none.
    if (chdir(home.c_str()) != 0)
        throw std::runtime_error("chdir " + home.string() + ": " + std::strerror(errno));

    fs::path treeHost;
    Text windowsDir;
    if (o.singleFileMb > 0) {
        // Drive c: is `home`, so home/single is the same folder as c:\single; the generated tree
        // below is matched to c:\tree in the same way.
        treeHost = home / "single";
        fs::create_directories(treeHost);
        GenerateSingle(o, treeHost / "big.htm");
        windowsDir = u"c:\\single";
    } else if (!o.tree.empty()) {
        std::error_code ec;
        treeHost = fs::canonical(o.tree, ec);
        if (ec || !fs::is_directory(treeHost))
            Usage("--tree wants an existing directory: " + o.tree);
        // The root has neither a parent to become drive t: nor a name to put behind it.
        if (treeHost == treeHost.root_path())
            Usage("--tree must not be the file-system root");
        std::string base = treeHost.filename().string();
        // In a Windows path a backslash parts folders, so such a name would be read as two of
        // them.
        if (base.find('\\') != std::string::npos)
            Usage("--tree: the directory's name holds a backslash");
        // The parent becomes the drive and the last name the folder: for /data/site, drive t: is
        // /data and the run is given t:\site.
        SetDriveRoot(u't', treeHost.parent_path().string());
        windowsDir = u"t:\\" + FromUtf8(base);
    } else {
        treeHost = home / "tree";
        GenerateTree(o, treeHost);
        windowsDir = u"c:\\tree";
    }
    std::printf(
        "tree: %s (%s); drive c: %s\n", treeHost.c_str(), ToUtf8(windowsDir).c_str(), home.c_str());
    struct stat a {
    }, b {};
    // If either stat fails, the warning is simply left out and the run goes on.
    if (stat(home.c_str(), &a) == 0 && stat(treeHost.c_str(), &b) == 0 && a.st_dev != b.st_dev)
        std::printf(
            "warning: the tree and the work directory lie on different file systems: every file "
            "is copied back, not renamed (set TMPDIR to the tree's file system)\n");

    // Counted before the run, because Go rewrites these files and their sizes may change.
    const Input in = CountInput(treeHost, o.mask);
    // Puts the lines so far out before the run, so that they come ahead of anything it prints on
    // standard error.
    std::fflush(stdout);

    RunResult r = RunGo(o, windowsDir);
    // The run before is removed on a thread of its own, which may outlast the
    // run; its time is told apart.
    auto t0 = std::chrono::steady_clock::now();
    // Waits for that thread, so that the time is complete and the removal does not run on into the
    // cleaning up of the scratch directory.
    FinishEmptying();
    r.storeWait = Since(t0);
    // A preview writes nothing and so leaves nothing to undo, whatever --no-undo says.
    r.undo = !o.noUndo && !o.preview;
    r.state = state;
    const Input out = CountInput(treeHost, o.mask);
    Report(o, in, out, r);

    // With --tree the files were not made here, so there is nothing to keep. Otherwise the whole
    // scratch directory stays, not just the tree whose path is printed.
    if (o.keep && o.tree.empty()) {
        scratch.keep = true;
        std::printf("kept: %s\n", treeHost.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // UsageError must be caught before std::exception, from which it derives, or a wrong option
    // would give 1 without the usage text. Wrong options end with 2, any other failure with 1.
    try {
        return Main(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tessaline_bench: %s\n%s", e.what(), UsageText);
        return 2;
    } catch (const TessError& e) {
        std::fprintf(stderr, "tessaline_bench: error %d: %s\n", int(e.Number),
            ToUtf8(e.Description).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaline_bench: %s\n", e.what());
    }
    return 1;
}
