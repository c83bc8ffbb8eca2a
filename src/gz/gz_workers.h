// libquor workers of a read handle's QUOR-side stream (KLEX_gzSetNbWorkers on a read handle).
#pragma once
#include <gzguts.h>

// Records the count on a read handle and gives it to the handle's stream when that is set up
// on libklex's side (a stream that zlib holds reads gzip members and ignores it); streams set
// up later take it from the handle. Z_OK.
int gz_set_read_workers(gz_state* state, unsigned nbWorkers);
