/* A small program whose debug information (built with -g3: types, lines, macros) is what
 * objcopy compresses and readelf and objdump read back in the real-program stage. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum shape_kind { SHAPE_POINT, SHAPE_SEGMENT, SHAPE_BOX };

struct point {
    int x, y;
};

struct shape {
    enum shape_kind kind;
    struct point corners[2];
    const char *label;
};

static long area(const struct shape *s) {
    if (s->kind != SHAPE_BOX) return 0;
    return labs((long)(s->corners[1].x - s->corners[0].x) * (s->corners[1].y - s->corners[0].y));
}

int main(int argc, char **argv) {
    struct shape box = {SHAPE_BOX, {{1, 2}, {argc + 3, 7}}, argv[0]};
    struct stat st;
    if (stat(argv[0], &st) != 0) return 1;
    printf("%s: area %ld, %zu bytes of label\n", box.label, area(&box), strlen(box.label));
    return 0;
}
