// The history of runs: the description each run keeps of itself, the
// runs listed, and which one Undo and Redo take first.
#include "undo/run_history.h"

#include "files/posix_support.h"
#include "text/errors.h"
#include "undo/run_store.h"
#include "undo/store_layout.h"
#include "undo/undo_record.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace UndoStore;

namespace UndoStore {

namespace {

    // A text field: its key, its length, then its bytes.
    void PutText(std::string& out, char key, const Text& text)
    {
        // The length counts UTF-8 bytes, not Text units, so a text may hold line ends itself:
        // folder "/a" becomes "d 2\n/a\n".
        const std::string bytes = ToUtf8(text);
        out += key;
        out += ' ' + std::to_string(bytes.size()) + '\n';
        out += bytes;
        out += '\n';
    }

    void PutNumber(std::string& out, char key, std::uint64_t value)
    {
        out += key;
        out += ' ' + std::to_string(value) + '\n';
    }

    // The fields of a description, in order; false at the first that is
    // not whole.
    bool ReadFields(const std::string& payload, AboutRead& read)
    {
        RunAbout& a = read.about;
        bool haveNumber = false, haveFind = false;
        Text find;
        for (std::size_t at = 0; at < payload.size();) {
            // The shortest field is a key, a space and a line end; checking for three bytes also
            // keeps the look at payload[at + 1] in range.
            if (payload.size() - at < 3 || payload[at + 1] != ' ')
                return false;
            const char key = payload[at];
            const std::size_t eol = payload.find('\n', at);
            if (eol == std::string::npos)
                return false;
            const std::string value = payload.substr(at + 2, eol - at - 2);
            char* end = nullptr;
            // strtoull tells an overflow through errno alone, so errno is cleared first. For a
            // text field the number is the length of the bytes that follow.
            errno = 0;
            const std::uint64_t n = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || errno != 0 || !end || *end != '\0')
                return false;
            at = eol + 1;
            const bool text = key == 'd' || key == 'm' || key == 'f' || key == 'r' || key == 'o';
            if (text) {
                // n is compared with what is left before it is subtracted, so the unsigned
                // difference cannot wrap. In "d 2\n/a\n" at is 4 of 7 bytes: 2 fits, one byte
                // remains, and payload[6] is the closing line end.
                if (n > payload.size() - at || payload.size() - at - n < 1
                    || payload[at + n] != '\n')
                    return false;
                const Text got = FromUtf8(payload.substr(at, std::size_t(n)));
                at += std::size_t(n) + 1;
                if (key == 'd')
                    a.folder = got;
                else if (key == 'm')
                    a.mask = got;
                else if (key == 'o')
                    a.options.push_back(got);
                else if (key == 'f') {
                    // A find text waits here for its replace text. A second find, or a replace
                    // without a find, spoils the whole description, as does a find still waiting
                    // at the end.
                    if (haveFind)
                        return false;
                    find = got;
                    haveFind = true;
                } else {
                    if (!haveFind)
                        return false;
                    a.pairs.emplace_back(find, got);
                    haveFind = false;
                }
                continue;
            }
            switch (key) {
            case 'n':
                a.number = n;
                // Zero or a number above MaxNumber counts as having none, which makes the final
                // return false.
                haveNumber = n > 0 && n <= MaxNumber;
                break;
            case 't':
                a.madeAt = std::int64_t(n);
                break;
            case 's':
                if (n > 3)
                    return false;
                // The stored number is an index into these letters: 2 gives 'U'. StateNumber does
                // the reverse from its own copy, so both strings must keep the same order, or
                // stored states change meaning.
                read.state = "kuUr"[n];
                break;
            case 'c':
                a.filesChanged = n;
                // WriteAbout puts this count in only for an ended run, so its presence is what
                // marks the end.
                read.ended = true;
                break;
            case 'b':
                a.bytesKept = n;
                break;
            default:
                // An unknown key fails the whole description, so a key added to WriteAbout must be
                // added here too.
                return false;
            }
        }
        return haveNumber && !haveFind;
    }

    // strchr also finds the closing null of the string, so a zero state is tested apart. It and
    // unknown letters give 0, the number of 'k'.
    int StateNumber(char state)
    {
        const char* states = "kuUr";
        const char* at = std::strchr(states, state);
        return at && state ? int(at - states) : 0;
    }

} // namespace

// Reads the description in stages: open, size, header, frame, fields. A missing file returns the
// result as first built; other failures return Damaged with the reason in `why`.
AboutRead ReadAbout(int runFd)
{
    AboutRead read;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, told apart below, and O_NONBLOCK keeps the
    // open from waiting on a FIFO.
    Fd fd(openat(runFd, AboutName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT)
            return read;
        read.status = AboutRead::Damaged;
        read.why = errno == ELOOP
            ? Text(u"its description is a symbolic link")
            : u"its description cannot be read (" + FromUtf8(SystemErrorText(errno)) + u")";
        return read;
    }
    struct stat st { };
    // Damaged from here on, so each early return below needs to set only its reason.
    read.status = AboutRead::Damaged;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        read.why = u"its description is not a plain file";
        return read;
    }
    // Far above any description: a few pairs and a folder.
    constexpr off_t Most = off_t(1) << 24;
    // Checked before the buffer is allocated, so a huge file costs no memory; the limit is
    // 16777216 bytes.
    if (st.st_size > Most) {
        read.why = u"its description is larger than one can be";
        return read;
    }
    std::string bytes(std::size_t(st.st_size), '\0');
    for (std::size_t got = 0; got < bytes.size();) {
        const ssize_t r = pread(fd.fd, bytes.data() + got, bytes.size() - got, off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file became shorter after fstat; it is taken as a failure, or the
        // loop would not end.
        if (r <= 0) {
            read.why = u"its description cannot be read";
            return read;
        }
        got += std::size_t(r);
    }
    const std::size_t headerSize = std::strlen(AboutHeader);
    read.why = u"its description is damaged";
    if (bytes.compare(0, headerSize, AboutHeader) != 0)
        return read;
    // One frame: "E <length> <check>\n<payload>\n", whole and checked.
    const std::size_t at = headerSize;
    if (bytes.compare(at, 2, "E ") != 0)
        return read;
    // The space sought is the one after the length. One found beyond the line end belongs to the
    // payload, so the frame line is not whole.
    const std::size_t space = bytes.find(' ', at + 2);
    const std::size_t eol = bytes.find('\n', at);
    if (space == std::string::npos || eol == std::string::npos || space > eol)
        return read;
    const std::size_t length = std::size_t(std::strtoull(bytes.c_str() + at + 2, nullptr, 10));
    // substr would quietly return fewer bytes than asked, so a length beyond the bytes left is
    // turned away first.
    if (eol + 1 > bytes.size() || length > bytes.size() - eol - 1)
        return read;
    const std::string payload = bytes.substr(eol + 1, length);
    // Framing the payload again and comparing everything after the header checks the length's
    // spelling, the check value and the closing line end at once, and turns away bytes after the
    // frame.
    if (bytes.substr(at) != Frame(payload))
        return read;
    // Filled apart from `read`, so a failure halfway returns the Damaged result without half-read
    // fields.
    AboutRead fields;
    if (!ReadFields(payload, fields))
        return read;
    fields.status = AboutRead::Good;
    return fields;
}

// Writes the whole description to a temporary file and renames it over the old one, so a reader
// opening it finds the old or the new, not a part. On false, errno tells why.
bool WriteAbout(int runFd, const RunAbout& a, char state, bool ended)
{
    std::string payload;
    PutNumber(payload, 'n', a.number);
    // The field is unsigned; a time before the epoch is stored as 0 rather than wrapping to a huge
    // number.
    PutNumber(payload, 't', std::uint64_t(std::max<std::int64_t>(a.madeAt, 0)));
    PutNumber(payload, 's', std::uint64_t(StateNumber(state)));
    PutText(payload, 'd', a.folder);
    PutText(payload, 'm', a.mask);
    for (const auto& [find, replace] : a.pairs) {
        PutText(payload, 'f', find);
        PutText(payload, 'r', replace);
    }
    for (const Text& option : a.options)
        PutText(payload, 'o', option);
    // Without these counts ReadAbout leaves `ended` unset, and AllRuns then counts the files from
    // the record.
    if (ended) {
        PutNumber(payload, 'c', a.filesChanged);
        PutNumber(payload, 'b', a.bytesKept);
    }
    const std::string bytes = AboutHeader + Frame(payload);
    // A device or FIFO in the temporary's place is none of ours: never
    // waited on, written or removed.
    struct stat st { };
    if (fstatat(runFd, AboutTemp, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode) || IsSpecialFile(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        // Removes the entry itself: for a symbolic link the link goes and its target stays.
        unlinkat(runFd, AboutTemp, 0);
    }
    Fd fd(openat(runFd, AboutTemp,
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.fd < 0)
        return false;
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = write(fd.fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno, so ENOSPC stands for it. The error is saved
            // because unlinkat may overwrite errno.
            const int err = put < 0 ? errno : ENOSPC;
            unlinkat(runFd, AboutTemp, 0);
            errno = err;
            return false;
        }
        at += std::size_t(put);
    }
    // A failed close can be the first word of a failed write, so it stops the rename. The exchange
    // leaves -1 in `fd`, which then no longer holds the descriptor closed here.
    if (close(std::exchange(fd.fd, -1)) != 0 || renameat(runFd, AboutTemp, runFd, AboutName) != 0) {
        const int err = errno;
        unlinkat(runFd, AboutTemp, 0);
        errno = err;
        return false;
    }
    return true;
}

// Takes the numbers from the directory names, in ascending order. The run under RunName carries no
// number in its name and comes last.
std::vector<RunPlace> RunsOf(int storeFd)
{
    std::vector<RunPlace> runs;
    bool newest = false;
    std::uint64_t highest = 0;
    for (const std::string& name : EntriesOf(storeFd, true)) {
        if (name == RunName) {
            newest = true;
            continue;
        }
        const std::size_t prefix = std::strlen(RunPrefix);
        // One to 13 characters may follow the prefix, the first not '0'. So a number has one
        // spelling, and 13 digits cannot overflow 64 bits.
        if (name.size() <= prefix || name.size() > prefix + 13
            || name.compare(0, prefix, RunPrefix) != 0 || name[prefix] == '0')
            continue;
        std::uint64_t n = 0;
        bool digits = true;
        for (std::size_t i = prefix; i < name.size() && digits; ++i) {
            digits = name[i] >= '0' && name[i] <= '9';
            n = n * 10 + std::uint64_t(name[i] - '0');
        }
        if (!digits || n == 0 || n > MaxNumber)
            continue;
        runs.push_back({ n, name });
        highest = std::max(highest, n);
    }
    std::sort(runs.begin(), runs.end(),
        [](const RunPlace& a, const RunPlace& b) { return a.number < b.number; });
    if (newest) {
        // The described number is taken only when above all the others, which keeps the list
        // ascending without another sort. With runs 3 and 7, a described 9 gives 9, while a
        // described 5 or a damaged description gives 8.
        std::uint64_t n = highest + 1;
        Fd run(openat(storeFd, RunName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (run.fd >= 0) {
            const AboutRead about = ReadAbout(run.fd);
            if (about.status == AboutRead::Good && about.about.number > highest)
                n = about.about.number;
        }
        runs.push_back({ n, RunName });
    }
    return runs;
}

// Opens the directory anew because flock belongs to the open file: through storeFd itself, holders
// sharing that descriptor would not shut each other out. The call waits until the lock is free.
StoreLock::StoreLock(int storeFd)
    : fd_(openat(storeFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    // Where it cannot be taken, the store goes on without: as before it had one.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
}

StoreLock::~StoreLock()
{
    // Closing the descriptor is what releases the lock.
    if (fd_ >= 0)
        close(fd_);
}

} // namespace UndoStore

namespace {

// Both limits hold from one SetUndoBudget to the next, which stores the default in place of 0.
std::uint64_t gBudgetMegabytes = 1024;
std::uint64_t gBudgetRuns = 50;

// A run of the store as the history lists it, with where it stands.
struct Listed {
    RunAbout about;
    char state = Kept;
    std::string name;
};

// The number of the run kept before there were descriptions, where its
// record says how it stands.
void FromRecord(int runFd, Listed& run)
{
    Record record = ReadRecord(runFd);
    // A record that is absent is not damage: the run goes on with no folder and no files from it.
    if (record.status != Record::Good && record.status != Record::None) {
        run.about.damaged = true;
        run.about.why = u"its undo record cannot be read";
        return;
    }
    struct stat st { };
    // With no description to give the time, the record's last modification stands in; madeAt stays
    // 0 if that fails.
    if (fstatat(runFd, RecordName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        run.about.madeAt = std::int64_t(st.st_mtim.tv_sec);
    if (record.haveTree)
        run.about.folder = FromUtf8(record.tree);
    for (const Entry& e : record.entries)
        if (!e.damaged && !e.neverReplaced)
            ++run.about.filesChanged;
    // The state is worked out from the entries: something still pending means Kept, nothing
    // pending means Undone.
    run.state = HasPending(record) ? Kept : Undone;
}

// Whether the run's record begins as this version writes one.
bool RecordHeaderGood(int runFd)
{
    Fd record(openat(runFd, RecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (record.fd < 0)
        return false;
    const std::size_t length = std::strlen(RecordHeader);
    char head[sizeof RecordHeader] = {};
    ssize_t got;
    do
        got = pread(record.fd, head, length, 0);
    while (got < 0 && errno == EINTR);
    // A file shorter than the header gives a short read and so counts as not good.
    return got == ssize_t(length) && std::memcmp(head, RecordHeader, length) == 0;
}

// Every run of the store, oldest first.
std::vector<Listed> AllRuns()
{
    // Joins three sources for each run: its directory name for the number, its description, and
    // its undo record where the description is missing, damaged or without an end. A run that
    // cannot be read stays in the list, marked damaged.
    std::vector<Listed> runs;
    Fd store(OpenStore(UndoStoreDirectory(), false));
    if (store.fd < 0)
        return runs;
    for (const RunPlace& place : RunsOf(store.fd)) {
        Listed run;
        run.name = place.name;
        run.about.number = place.number;
        Fd fd(OpenPrivate(store.fd, place.name.c_str(), false));
        if (fd.fd < 0) {
            run.about.damaged = true;
            run.about.why
                = u"its directory cannot be opened (" + FromUtf8(SystemErrorText(errno)) + u")";
            runs.push_back(std::move(run));
            continue;
        }
        AboutRead read = ReadAbout(fd.fd);
        if (read.status == AboutRead::Damaged) {
            // What the run changed is in its record, which Undo reads: the
            // run is listed and undone from there.
            FromRecord(fd.fd, run);
            // The reason is told while `damaged` stays false, so the run can still be chosen for
            // Undo or Redo.
            if (!run.about.damaged)
                run.about.why = read.why + u"; read from its undo record";
        } else if (read.status == AboutRead::None)
            FromRecord(fd.fd, run);
        else {
            run.state = read.state;
            // The number from RunsOf wins over the described one. It must be set before the move,
            // which replaces the whole of run.about.
            read.about.number = place.number;
            run.about = std::move(read.about);
            // A run killed before its end: what its record holds.
            if (!read.ended) {
                const Record record = ReadRecord(fd.fd);
                for (const Entry& e : record.entries)
                    if (!e.damaged && !e.neverReplaced)
                        ++run.about.filesChanged;
            }
            // Its record, looked at without being read but for its header.
            struct stat st { };
            // A good description is not enough: without a readable record there is nothing to undo
            // from, so the run is marked damaged.
            if (fstatat(fd.fd, RecordName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
                run.about.damaged = true;
                run.about.why = u"its undo record is missing or not a plain file";
            } else if (!RecordHeaderGood(fd.fd)) {
                run.about.damaged = true;
                run.about.why = u"its undo record cannot be read";
            }
        }
        // A run in state Redoing still counts as undone, so NextToRedo can offer it again.
        run.about.undone = run.state == Undone || run.state == Redoing;
        runs.push_back(std::move(run));
    }
    return runs;
}

} // namespace

void SetUndoBudget(std::uint64_t megabytes, std::uint64_t runs)
{
    gBudgetMegabytes = megabytes == 0 ? 1024 : megabytes;
    gBudgetRuns = runs == 0 ? 50 : runs;
}

std::vector<RunAbout> ListRuns()
{
    std::vector<RunAbout> out;
    std::vector<Listed> runs = AllRuns();
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        out.push_back(std::move(it->about));
    return out;
}

std::uint64_t NewestNotUndone()
{
    // Damaged runs are passed over: with 1 kept, 2 damaged and 3 undone, the answer is 1.
    const std::vector<Listed> runs = AllRuns();
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if (!it->about.damaged && !it->about.undone)
            return it->about.number;
    return 0;
}

std::uint64_t NextToRedo()
{
    const std::vector<Listed> runs = AllRuns();
    std::uint64_t next = 0;
    // Walks from the newest down, overwriting `next` until a run not undone stops it. With 1 kept
    // and 2 and 3 undone, it takes 3, then 2, and returns 2. Were a run 4 kept, it would stop at
    // once and return 0. Damaged runs neither stop the walk nor are chosen.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (it->about.damaged)
            continue;
        if (!it->about.undone)
            break;
        next = it->about.number;
    }
    return next;
}

Text RunTimeText(std::int64_t madeAt)
{
    const std::time_t t = std::time_t(madeAt);
    std::tm local {};
    char text[32] = "";
    // A time that cannot be converted leaves the text empty.
    if (localtime_r(&t, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return FromUtf8(text);
}

namespace UndoStore {

// The default of 1024 megabytes gives 1073741824 bytes.
std::uint64_t UndoBudgetBytes() { return gBudgetMegabytes * 1024 * 1024; }
std::uint64_t UndoBudgetRuns() { return gBudgetRuns; }

Text DroppedRunText(std::uint64_t number, std::int64_t madeAt)
{
    return u"run " + FromUtf8(std::to_string(number)) + u" of " + RunTimeText(madeAt)
        + u" is no longer kept";
}

} // namespace UndoStore
