/*
 * kortel-emulated: the cross-built scanner under user-mode emulation, in a
 * form that the end-to-end tests can take for the scanner itself
 * (KORTEL_BIN). The arguments pass through as they are; the program's
 * argv[0] is the launcher's own, since the usage texts that the tests
 * expect name the command they ran; and the emulator replaces this process,
 * so that the tests' signals reach the emulator, which delivers them to the
 * program, and the tests see the program's own exit status or signal.
 *
 * Linked statically because the tests preload a fault shim built for the
 * target (LD_PRELOAD): the build machine's loader, under which a shell
 * script or any dynamically linked launcher starts, would try to load that
 * shim as well and complain on standard error. Neither this launcher nor
 * the emulator (qemu-*-static) has a loader; the emulator hands the
 * environment, LD_PRELOAD with it, to the target's loader.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher_target.h"

/* Ahead of the program's arguments: the emulator, the target's root (its
   loader and libraries), the argv[0] to give the program, the program. */
enum { emulator_arguments = 6 };

int main(int argc, char **argv)
{
    char **args = calloc((size_t)argc + emulator_arguments + 1, sizeof *args);
    if (!args) {
        perror("kortel-emulated");
        return 127;
    }
    args[0] = KORTEL_EMULATOR;
    args[1] = "-L";
    args[2] = KORTEL_TARGET_ROOT;
    args[3] = "-0";
    args[4] = argc > 0 ? argv[0] : KORTEL_TARGET_PROGRAM;
    args[5] = KORTEL_TARGET_PROGRAM;
    for (int i = 1; i < argc; i++)
        args[emulator_arguments + i - 1] = argv[i];
    execv(KORTEL_EMULATOR, args);
    fprintf(stderr, "kortel-emulated: cannot run %s: %s\n", KORTEL_EMULATOR, strerror(errno));
    return 127;
}
