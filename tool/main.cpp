// The program's entry: the tool is kestrup_main (tool/kestrup.h), which
// runs the modules of tool/ (doc/layout.md).
#include "tool/kestrup.h"
#include "tool/output_file.h"

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// A standard descriptor closed when the program starts would be the first
// one a file of the run gets (the held directory, the archive), and the
// messages would then be written into that file. Each closed one is given
// the null device before anything else is opened. False when that cannot
// be done: the run must not start. (Windows hands out no standard handle
// to a file the run opens.)
bool standard_descriptors_open() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as those below it are open.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd == fd) continue;
        if (null_fd >= 0) (void)::close(null_fd);
        return false;
    }
#endif
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!standard_descriptors_open()) return 1;
    output_file_hold_signals_to_exit();
    return kestrup_main(argc, argv);
}
