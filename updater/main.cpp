// The updater program's entry point; all of the program lives in updater_core.
#include "updater/cli/cli.h"

int main(int argc, char **argv) {
    return UPDTMain(argc, argv);
}
