// Bindings of the variant programs (initial cost, black and red
// propagation): scene, gray, [source depths], masks, [rays], depth, normals,
// cost, with the source depths only in geometric and the rays only in native
// variants.
#if CUMVS_GEOMETRIC
#define BIND_GRAY 1
#define BIND_SRC 2
#define BIND_MASKS 3
#if CUMVS_NATIVE
#define BIND_RAYS 4
#define BIND_DEPTH 5
#define BIND_NORMALS 6
#define BIND_COST 7
#else
#define BIND_DEPTH 4
#define BIND_NORMALS 5
#define BIND_COST 6
#endif
#else
#define BIND_GRAY 1
#define BIND_MASKS 2
#if CUMVS_NATIVE
#define BIND_RAYS 3
#define BIND_DEPTH 4
#define BIND_NORMALS 5
#define BIND_COST 6
#else
#define BIND_DEPTH 3
#define BIND_NORMALS 4
#define BIND_COST 5
#endif
#endif
