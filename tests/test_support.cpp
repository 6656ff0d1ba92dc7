#include "tests/test_support.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

TempTree::TempTree()
{
    std::string templ = (fs::temp_directory_path() / "tessaline-test-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    root = templ;
    home = root + "/home";
    fs::create_directories(home);
    ResetDriveTable();
    SetDriveRoot(u'c', home);
    SetDriveRoot(u'z', root);
}

TempTree::~TempTree()
{
    SetFaultHook(nullptr);
    std::error_code ec;
    // Read-only files and directories must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
    ResetDriveTable();
}

std::string TempTree::At(const std::string& relative) const { return root + "/" + relative; }

void TempTree::Write(const std::string& relative, const std::string& bytes) const
{
    fs::path p = At(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string TempTree::Read(const std::string& relative) const
{
    std::ifstream in(At(relative), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempTree::Exists(const std::string& relative) const
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(At(relative), ec));
}

void TempTree::MkDir(const std::string& relative) const { fs::create_directories(At(relative)); }

Text T(const char* utf8) { return FromUtf8(utf8); }
std::string U8(const Text& text) { return ToUtf8(text); }

std::int32_t FailureOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const TessError& e) {
        return e.Number;
    }
    return 0;
}
