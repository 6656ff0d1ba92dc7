#include "batch/collection.h"

#include "batch/run_observer.h"
#include "batch/worker_policy.h"
#include "engine/work_directory.h"
#include "files/listing.h"
#include "files/paths.h"
#include "files/small_thread.h"
#include "text/errors.h"
#include "undo/undo_store.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace {

constexpr std::int16_t MaxLevel = 50;
// The most directories below level 50 that are counted: each costs a listing.
constexpr std::int32_t MaxDirsCountedBelow = 100000;

const Text WorkDirectoryLeftOut = u"is the work directory of Tessaline; it is not part of a run";
const Text Vanished = u"vanished during the run";

// The folders searched, by device and inode: a bind mount or a loop that
// brings one back would have its files rewritten twice, the second time
// through another mount, which the undo store cannot link from.
struct SearchedFolders {
    std::set<std::pair<std::uint64_t, std::uint64_t>> folders;
    // False where `dir` was searched already; else it is from now on.
    bool First(const EntryIdentity& dir)
    {
        return dir.inode == 0 || folders.insert({ dir.device, dir.inode }).second;
    }
    bool Holds(const EntryIdentity& dir) const
    {
        return dir.inode != 0 && folders.count({ dir.device, dir.inode }) > 0;
    }
};

Text SearchedAlready(const Text& path)
{
    return path + u" is a folder already searched (a mount or a loop); not searched again";
}

// The directories a run never goes into: the work directory, whose work
// files would be taken for files of the tree while the workers write them,
// and the undo store. Told apart by device and inode, whatever the names.
struct OwnDirectories {
    EntryIdentity work = DirectoryIdentityOf(HostPathOf(WorkDirectory));
    EntryIdentity store = DirectoryIdentityOf(UndoStoreDirectory());
    bool Holds(const EntryIdentity& dir) const { return dir == work || dir == store; }
};

// What lies below level 50: every directory and every file that is not
// hidden, as the run would reach them (no link followed, hidden directories
// searched), up to MaxDirsCountedBelow directories.
struct BelowLimit {
    std::int64_t dirs = 0;
    std::int64_t files = 0;
    std::int64_t unlisted = 0; // directories whose listing failed
    bool cut = false; // more directories than were counted
    std::vector<Form1::CollectedDirectory> waiting; // directories still to list

    // `path` empty for a directory that no Windows path can name, counted
    // and not entered.
    void Found(const Text& path, FoundDirectory&& dir, SearchedFolders& searched)
    {
        // Counted once however often a mount or a loop brings it back.
        if (!searched.First(dir.identity))
            return;
        if (dirs >= MaxDirsCountedBelow) {
            cut = true;
            return;
        }
        ++dirs;
        if (!path.empty())
            waiting.push_back({ path, std::move(dir), {}, {}, {} });
    }

    void Count(
        const OwnDirectories& own, SearchedFolders& searched, RunRecord& run, RunObserver& observer)
    {
        while (!waiting.empty() && !cut) {
            if (run.stopped || (run.stopped = run.stop->Pressed(observer)))
                return;
            Form1::CollectedDirectory next = std::move(waiting.back());
            waiting.pop_back();
            const Text dir = Form1::fncPutSlash(next.path);
            std::optional<DirectoryListing> listing;
            try {
                listing.emplace(next.dir, dir, next.entries, next.unlisted);
            } catch (const TessError&) {
                ++unlisted;
                continue;
            }
            // A name no Windows path can name is counted, not entered.
            for (const UnlistedName& e : next.unlisted) {
                if (e.attributes & Attr::Directory)
                    Found(Text(), FoundDirectory(), searched);
                else
                    files += (e.attributes & Attr::Hidden) ? 0 : 1;
            }
            for (const ListedEntry& e : next.entries) {
                if (!(e.attributes & Attr::Directory)) {
                    files += (e.attributes & Attr::Hidden) ? 0 : 1;
                    continue;
                }
                FoundDirectory found;
                try {
                    if (!(listing->Look(e.name, dir + e.name, found) & Attr::Directory))
                        continue;
                } catch (const TessError&) {
                    continue;
                }
                if (!own.Holds(found.identity))
                    Found(dir + e.name, std::move(found), searched);
            }
        }
    }

    Text Told() const
    {
        Text text = (cut ? u"more than " : Text()) + NumberText(double(dirs))
            + u" directories below level " + NumberText(MaxLevel) + u" were not collected; ";
        if (cut)
            text += u"their files were not processed";
        else
            text += u"their " + NumberText(double(files)) + u" files were not processed";
        if (unlisted > 0)
            text += u" (" + NumberText(double(unlisted)) + u" of them could not be listed)";
        return text;
    }
};

// The files that the ignore files of the directories collected ignore,
// taken out of their listings and counted. Each name is tried against
// patterns alone, no file service, which the walk's one thread need not
// wait for: a few helpers take each directory once the walk is done with its
// listing, while the walk goes on, and the walk takes what is left at its end.
class IgnoredFiles {
public:
    IgnoredFiles() = default;
    IgnoredFiles(const IgnoredFiles&) = delete;
    IgnoredFiles& operator=(const IgnoredFiles&) = delete;
    ~IgnoredFiles()
    {
        Close();
        for (const std::unique_ptr<SmallThread>& thread : threads_)
            thread->join();
    }

    // A directory listed and looked through: the walk reads its listing no
    // more, nor moves it, until Finish.
    void Add(Form1::CollectedDirectory& directory)
    {
        if (!directory.place.scope || directory.entries.empty())
            return;
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(&directory);
            // A helper woken for a few at once: each wake is a system call
            // on the walk's thread.
            wake = idle_ > 0 && waiting_.size() >= WakeAt;
        }
        if (wake)
            wake_.notify_one();
        if (!started_)
            Start();
    }

    // Every directory added tried: the files left out.
    std::int64_t Finish()
    {
        Close();
        Work();
        for (const std::unique_ptr<SmallThread>& thread : threads_)
            thread->join();
        threads_.clear();
        if (failed_)
            std::rethrow_exception(failed_);
        return ignored_;
    }

private:
    // Helpers enough to keep up with a walk that lists each directory in
    // about the time a helper tries its names.
    static constexpr std::int32_t HelpersMost = 3;
    static constexpr std::size_t WakeAt = 4;

    void Start()
    {
        started_ = true;
        const std::int32_t helpers
            = std::min(WorkersTheAddressSpaceHolds(WorkerCount()) - 1, HelpersMost);
        for (std::int32_t h = 0; h < helpers; ++h) {
            threads_.push_back(std::make_unique<SmallThread>());
            // One the system does not give leaves its share to the others.
            if (!threads_.back()->Start([this] { Work(); }, WorkerStack)) {
                threads_.pop_back();
                break;
            }
        }
    }

    void Close()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
    }

    void Work()
    {
        std::int64_t own = 0;
        try {
            for (;;) {
                Form1::CollectedDirectory* directory = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ++idle_;
                    wake_.wait(lock, [this] { return waiting_.size() >= WakeAt || closed_; });
                    --idle_;
                    if (waiting_.empty())
                        break;
                    directory = waiting_.back();
                    waiting_.pop_back();
                }
                own += LeaveOutIgnoredFiles(directory->place, directory->entries);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!failed_)
                failed_ = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ignored_ += own;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Form1::CollectedDirectory*> waiting_;
    std::int32_t idle_ = 0; // helpers waiting
    bool closed_ = false;
    bool started_ = false;
    std::int64_t ignored_ = 0;
    std::exception_ptr failed_;
    std::vector<std::unique_ptr<SmallThread>> threads_;
};

} // namespace

namespace Form1 {

std::vector<CollectedDirectory> CollectDirectories(
    const Text& chosen, RunRecord& run, RunObserver& observer)
{
    std::int32_t MaxDirsPerLevel = 10000;
    std::int16_t NextLevel = 1;
    const OwnDirectories own;
    SearchedFolders searched;
    // Level L holds its directories at indexes 1.. as elements 0..; a level
    // has no gaps, so its end is its first empty entry. Each comes with what
    // its parent's listing found of it, and then with its own listing, for
    // the file pass.
    std::vector<CollectedDirectory> LevelTable[MaxLevel + 1];
    // A directory whose listing failed is told here, and so not listed again
    // by the file pass to be told twice.
    std::vector<bool> Unlisted[MaxLevel + 1];
    // After the table, which its helpers read until it is done.
    IgnoredFiles ignoredFiles;
    // Chosen inside a repository's own folder: not entered either.
    if (PathInVersionControl(chosen)) {
        ++run.leftOut.versionControl;
        observer.CollectionDone();
        return {};
    }
    const std::string chosenHost = HostPathOf(chosen);
    const EntryIdentity chosenIdentity = DirectoryIdentityOf(chosenHost);
    if (own.Holds(chosenIdentity)) {
        run.failures.push_back({ chosen,
            chosenIdentity == own.work
                ? WorkDirectoryLeftOut
                : Text(u"is the undo store of Tessaline; it is not part of a run") });
        return {};
    }
    LevelTable[1].push_back({ chosen, { chosenIdentity, chosenHost, std::string() }, {}, {},
        ChosenPlace(chosenHost, run.walkRules) });
    searched.First(chosenIdentity);
    // Level 50 is listed only to count what lies below it, which is told.
    BelowLimit deeper;
    for (std::int16_t L = 1; L <= MaxLevel; ++L) {
        if (L < MaxLevel && !LevelTable[L].empty())
            ++NextLevel;
        Unlisted[L].assign(LevelTable[L].size(), false);
        std::int64_t LevelDirCount = 0;
        std::int32_t dropped = 0;
        for (std::size_t index = 0; index < LevelTable[L].size(); ++index) {
            CollectedDirectory& entry = LevelTable[L][index];
            if (run.stopped || (run.stopped = run.stop->Pressed(observer)))
                break;
            Text parent = fncPutSlash(entry.path);
            // Only the directories are looked at further: the listing tells
            // which entries are, and each is looked at in it by its name.
            std::optional<DirectoryListing> listing;
            try {
                listing.emplace(entry.dir, parent, entry.entries, entry.unlisted);
                LeaveOut(run.walkRules, entry.place, *listing, entry.entries, run.leftOut);
                for (const UnlistedName& left : entry.unlisted)
                    if (left.attributes & Attr::Directory) {
                        if (L == MaxLevel)
                            deeper.Found(Text(), FoundDirectory(), searched);
                        else
                            run.failures.push_back(
                                { entry.path, LeftOutText(u"directory", left.name) });
                    }
            } catch (const TessError& e) {
                // A folder below the chosen one was there when its parent
                // was listed: gone since. The chosen one was never found.
                run.failures.push_back({ entry.path,
                    L > 1 && e.Kind == ErrorKind::NotFound ? Vanished : e.Description });
                Unlisted[L][index] = true;
                continue;
            }
            for (const ListedEntry& listedEntry : entry.entries) {
                const Text& name = listedEntry.name;
                if (!(listedEntry.attributes & Attr::Directory))
                    continue;
                std::int32_t attributes;
                FoundDirectory found;
                try {
                    attributes = listing->Look(name, parent + name, found);
                } catch (const TessError& e) {
                    run.failures.push_back({ parent + name,
                        e.Kind == ErrorKind::NotFound ? Vanished : e.Description });
                    continue;
                }
                if (!(attributes & Attr::Directory))
                    continue;
                const EntryIdentity& identity = found.identity;
                // The work directory is a directory the user sees, whose
                // files the mask may match: its leaving out is told. The
                // undo store holds hidden names only, which no run takes.
                if (identity == own.work) {
                    run.failures.push_back(
                        { parent + name, WorkDirectoryLeftOut, ErrorKind::OwnFolder });
                    continue;
                }
                if (identity == own.store)
                    continue;
                if (searched.Holds(identity)) {
                    run.failures.push_back({ Text(), SearchedAlready(parent + name) });
                    continue;
                }
                if (L == MaxLevel) {
                    deeper.Found(parent + name, std::move(found), searched);
                    continue;
                }
                ++LevelDirCount;
                if (LevelDirCount > MaxDirsPerLevel) {
                    if (dropped++ == 0)
                        observer.Tell(u"Attenzione X maggiore di " + NumberText(MaxDirsPerLevel));
                    continue;
                }
                searched.First(identity);
                LevelTable[NextLevel].push_back(
                    { parent + name, std::move(found), {}, {}, PlaceBelow(entry.place, name) });
                ++run.DirDoneCount;
                observer.DirCollected(run.DirDoneCount, LevelTable[NextLevel].back().path);
            }
            ignoredFiles.Add(entry);
        }
        if (dropped > 0)
            run.failures.push_back({ Text(),
                NumberText(dropped) + u" directories beyond the " + NumberText(MaxDirsPerLevel)
                    + u" of one level were not collected; their files were not processed" });
    }
    run.leftOut.ignored += ignoredFiles.Finish();
    deeper.Count(own, searched, run, observer);
    if (deeper.dirs > 0)
        run.failures.push_back({ Text(), deeper.Told() });
    observer.CollectionDone();

    // Level by level, as the file pass takes them, each with its listing
    // (none for those that Stop left unreached, which no pass takes).
    std::vector<CollectedDirectory> directories;
    for (std::int16_t L = 1; L <= MaxLevel; ++L)
        for (std::size_t index = 0; index < LevelTable[L].size(); ++index)
            if (index >= Unlisted[L].size() || !Unlisted[L][index])
                directories.push_back(std::move(LevelTable[L][index]));
    return directories;
}

} // namespace Form1
