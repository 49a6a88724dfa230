/*
 * Forwards each of the client's allocation calls unchanged to the C library function of the same
 * name.
 */
#include "qv_alloc.h"

#include <cstdlib>

void* qv_malloc(size_t size) { return std::malloc(size); }
void* qv_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void* qv_realloc(void* ptr, size_t size) { return std::realloc(ptr, size); }
void qv_free(void* ptr) { std::free(ptr); }
