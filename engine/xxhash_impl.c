/* xxHash's functions compiled from its header, for builds that have no xxHash library to link:
 * the XXH64 and streaming-state code that the digest context calls. */
#define XXH_STATIC_LINKING_ONLY
#define XXH_IMPLEMENTATION
#include <xxhash.h>
