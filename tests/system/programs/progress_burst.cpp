// Test-only program: writes progress records through the updater's own writer as fast as it
// can, for the system tests of the appliance's progress recorder.
//
//   progress_burst COUNT
//
// Record i is letter "APCRS"[i % 5] with value (i % 211) - 105, so neighbours always differ
// and values above 100 (written as 100) and negative ones occur. Prints "dropped=N", the
// number of records the writer reported as not written.
#include <cstdio>
#include <cstdlib>

#include "updater/report/report.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: progress_burst COUNT\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    constexpr char kLetters[] = "APCRS";
    long dropped = 0;
    for (long i = 0; i < count; ++i) {
        if (UPDTProgressSet(kLetters[i % 5], static_cast<int>(i % 211) - 105) != UPDT_WRITE_OK) {
            ++dropped;
        }
    }
    std::printf("dropped=%ld\n", dropped);
    return 0;
}
