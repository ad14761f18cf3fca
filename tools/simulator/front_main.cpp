// kx-console-sim's light front: it refuses a bad command line or constants file at once, before
// the encoders' libraries load, then becomes the simulator (libexec/kx/kx-console-sim) with the
// same arguments.
#include "front.h"
#include "kxsim/config.h"

int main(int argc, char **argv) {
    kxsim::Config config;
    int status = 0;
    if (!kxsim::read_command_line(argc, argv, &config, &status)) return status;
    kxfront::become("kx-console-sim", argv);
    return 1;
}
