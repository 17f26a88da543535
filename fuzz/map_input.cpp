// The start of the two fuzz targets of the CSV map: both quiet their standard error.
#include "fuzz/map_input.h"

#include <cstring>
#include <vector>

namespace {

// The reader reports refused rows on standard error; a fuzz run would print one line per input.
// libFuzzer's close_fd_mask=2 silences the target's standard error and keeps its own output and
// the sanitizer reports on a duplicate of it. An explicit -close_fd_mask on the command line wins.
void quiet_stderr(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char close_stderr[] = "-close_fd_mask=2";
    for (int i = 0; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0)
            return;
    }
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, close_stderr);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet_stderr(argc, argv);
    return 0;
}
