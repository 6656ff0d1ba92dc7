#include "files/instance_lock.h"

#include "files/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

bool LockProgramInstance()
{
    // Held on the directory that holds the work directory, and released by
    // the system when the program ends, however it ends.
    static int held = -1;
    if (held >= 0)
        return true;
    int fd = open(HostPathOf(u"c:\\").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true; // no home to share: nothing to guard
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held = fd;
    return true;
}
