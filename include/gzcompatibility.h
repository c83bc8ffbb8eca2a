/*
 * gzcompatibility.h -- what zlib's 1.2.8 interface lacks and the gzip-file layer provides.
 *
 * zlib 1.2.8 has no z_size_t and no item-wise gzfread/gzfwrite. libklex exports both
 * functions under their unprefixed names, which is what a 1.2.8 program links to, and under
 * z_gzfread/z_gzfwrite, the names that newer zlib headers map them to under Z_PREFIX.
 */
#ifndef GZCOMPATIBILITY_H
#define GZCOMPATIBILITY_H

#include <klex.h>

#include <stddef.h>

#if ZLIB_VERNUM < 0x1290
typedef size_t z_size_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to nitems items of size bytes; returns the number of whole items stored. */
KLEX_API z_size_t z_gzfread(voidp buf, z_size_t size, z_size_t nitems, gzFile file);
/* Writes nitems items of size bytes; returns nitems, or 0 on error. */
KLEX_API z_size_t z_gzfwrite(voidpc buf, z_size_t size, z_size_t nitems, gzFile file);

/* The same two functions under their unprefixed symbol names ("gzfread" is a macro for
 * z_gzfread wherever a newer zlib.h is included with Z_PREFIX, hence the asm labels). */
KLEX_API z_size_t gzfread_unprefixed(voidp buf, z_size_t size, z_size_t nitems,
                                     gzFile file) __asm__("gzfread");
KLEX_API z_size_t gzfwrite_unprefixed(voidpc buf, z_size_t size, z_size_t nitems,
                                      gzFile file) __asm__("gzfwrite");

#ifdef __cplusplus
}
#endif

#endif /* GZCOMPATIBILITY_H */
