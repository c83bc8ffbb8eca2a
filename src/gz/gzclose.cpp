// Closing a gzip-file handle of either direction.
#include <gzguts.h>

extern "C" int gzclose(gzFile file) {
    if (file == nullptr) return Z_STREAM_ERROR;
    // Anything but a read handle goes to z_gzclose_w, which refuses what is not a write handle.
    return gz_handle(file, GZ_MODE_READ) != nullptr ? gzclose_r(file) : gzclose_w(file);
}
