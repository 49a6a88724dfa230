// Allocation wrappers of the classification client.
//
// Every allocation of the client (and of the JSON library, once the protocol
// module hooks it) goes through these four functions, so that a platform can
// swap the allocator in one place. They behave exactly like the C library's
// functions of the same name, results included. Thread-safe.
//
// QV_API marks what the shared library exports (everything else is built
// hidden); QV_NODISCARD is [[nodiscard]] in C++ and the GNU attribute in C.
#pragma once

#if defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
#include <cstddef>
#define QV_NODISCARD [[nodiscard]]
extern "C" {
#else
#include <stddef.h>
#if defined(__GNUC__)
#define QV_NODISCARD __attribute__((warn_unused_result))
#else
#define QV_NODISCARD
#endif
#endif

QV_NODISCARD QV_API void* qv_malloc(size_t size);
QV_NODISCARD QV_API void* qv_calloc(size_t count, size_t size);
QV_NODISCARD QV_API void* qv_realloc(void* ptr, size_t size);
QV_API void qv_free(void* ptr);

#ifdef __cplusplus
}  // extern "C"
#endif
