// Text files read and written a line at a time, as UTF-8 with the line ends
// they had.
#pragma once

#include "text/text.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct stat;

// An open text file, as a table of text files opened it: good while that
// table lives, on whichever thread uses it (one at a time); a closed one is
// refused. Null for none.
struct TextFile;
using TextHandle = TextFile*;

// Writes out the bytes of the table's large files on a thread of its own.
struct BackgroundWriter;

// The text files of one user, such as a worker of a run. A closed file
// keeps its buffers for the next one opened in its slot: a run opens two
// files per rewrite, and fresh buffers each time cost more than the reading
// does. Each worker has a table of its own, so that the workers of a run
// rewrite files at once without a lock.
class TextFiles {
public:
    TextFiles();
    ~TextFiles();
    TextFiles(const TextFiles&) = delete;
    TextFiles& operator=(const TextFiles&) = delete;

    // A free slot, made ready for a file; for the text-file functions.
    TextFile& FreeSlot();
    // The table's writer thread, started the first time it is asked for;
    // null where the system gives no thread. For the text-file functions.
    BackgroundWriter* Background();

private:
    std::vector<std::unique_ptr<TextFile>> slots_;
    // After the slots, so that it ends before them: it may be writing a
    // slot's bytes.
    std::unique_ptr<BackgroundWriter> writer_;
    bool writerRefused_ = false;
};

// How a line ended when it was read; writing it back with the same end
// gives the file's own bytes again. `None` only for a last line that runs to
// the end of the file.
enum class LineEnd : std::uint8_t { None, Lf, Cr, CrLf };

// A work file that grows past this many bytes has its blocks reserved
// ahead as it is written, on file systems that allow it (ext4).
constexpr std::uint64_t BlocksReservedFrom = 16u << 20;

TextHandle OpenTextRead(TextFiles& files, const Text& path);
// Reads the plain file open as `fd`, of the size `st` gives, which stays the
// caller's to close after CloseText: a read short of the buffer that reaches
// that size ends the file without another read.
TextHandle ReadTextFrom(
    TextFiles& files, int fd, const struct stat& st, const std::string& host, const Text& path);
// Back to the first byte: from the buffer where one read held the whole
// file, else read again from the same descriptor.
void RewindText(TextHandle handle);
// Creates `name` new in the directory `dirFd`, of the user's own and mode
// 0600 (so that what is written there is the user's alone); `host` and
// `path` name it in what is told. With `makePrivate` also without the ACL
// entries its directory hands on (the work directory hands on none).
TextHandle CreateTextIn(TextFiles& files, int dirFd, const std::string& name,
    const std::string& host, const Text& path, bool makePrivate = false);
// An unnamed file in the directory `dirFd`, made with the permission bits
// `mode` (less the umask): null where the file system cannot make one. With
// `makePrivate` it is made the user's alone whatever the directory hands on
// (a directory of the user's own that hands on nothing needs not).
TextHandle CreateUnnamedTextIn(TextFiles& files, int dirFd, const std::string& host,
    const Text& path, bool makePrivate, unsigned mode = 0600);
// The characters up to the next line end, which is consumed and not kept:
// CR LF, LF, or a CR not followed by LF (also when the two lie in different
// reads of the file). The last line may end at the end of the file.
Text ReadTextLine(TextHandle handle);
// The same into `line`, reusing its storage.
void ReadTextLine(TextHandle handle, Text& line);
// The same, telling how the line ended.
void ReadTextLine(TextHandle handle, Text& line, LineEnd& end);
// How ReadTextLine decodes a reader's bytes, for a file that is not UTF-8:
// `decode(context, bytes, count, out)` appends their characters to `out`.
// A piece given it ends where a UTF-8 character would; for an 8-bit code
// page any cut is as good. Null goes back to UTF-8.
using LineDecoder = void (*)(const void* context, const char* bytes, std::size_t count, Text& out);
void DecodeLinesWith(TextHandle handle, LineDecoder decode, const void* context);
// The bytes read and not yet taken, from the start of a line on; empty
// when they are all taken (AtEndOfText reads more). The view holds until
// the file is read further by ReadTextLine, AtEndOfText or CloseText.
std::string_view PendingBytes(TextHandle handle);
// Takes the first `count` pending bytes, which must end a line, unread:
// never between the CR and LF of one line end. A reader that splits lines
// itself (UTF-16) takes them as it likes, and AtEndOfText reads on.
void SkipBytes(TextHandle handle, std::size_t count);
// The next line's bytes as read, not decoded, when they and the line end lie
// in the pending bytes, as nearly every line does (PendingBytes' view holds
// them), and the line is taken. False otherwise, with nothing taken:
// ReadTextLine reads that line. Decoded, the bytes are what ReadTextLine
// would give.
bool TakeLineBytes(TextHandle handle, std::string_view& bytes, LineEnd& end);
// The text, then the line end `end` (nothing for `None`).
void WriteTextLine(TextHandle handle, TextView text, LineEnd end);
// The bytes as they are, then the line end; for ASCII bytes the same as
// WriteTextLine with them decoded, down to when the file is written to.
void WriteLineBytes(TextHandle handle, std::string_view bytes, LineEnd end);
// Bytes as they are, with their line ends, such as lines passed over whole.
void WriteBytes(TextHandle handle, std::string_view bytes);
bool AtEndOfText(TextHandle handle);
// Flushes what is written; fails if that fails (disk full), closing anyway.
void CloseText(TextHandle handle);
// CloseText for a file being written, giving the ContentHash of every byte
// written to it (text/content_hash.h); the descriptor stays open and is
// handed to `fd`, the caller's to close, given even when the flush fails.
std::uint64_t FinishWritten(TextHandle handle, int& fd);
// The length of an open file's longest line in MB (2^20 bytes), rounded
// up, as ReadTextLine divides it, read from its first byte whatever was read
// of it; 0 when it cannot be read. Reads with no more memory than a small
// buffer, so that it can tell what did not fit.
std::int64_t LongestLineMegabytes(int fd);
