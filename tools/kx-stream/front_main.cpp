// kx-stream's light front: it refuses a bad command line or constants file at once, before the
// player's media libraries load (about 150 shared objects, a few hundred milliseconds on a busy
// machine), then becomes the player (libexec/kx/kx-stream) with the same arguments.
#include "front.h"
#include "options.h"

int main(int argc, char **argv) {
    kxstream::Options o;
    if (!kxstream::parse_args(argc, argv, &o)) return 2;
    if (!kxstream::check_constants(o)) return 2;
    kxfront::become("kx-stream", argv);
    return 1;
}
