// Allocation wrappers of the classification client.
//
// Every allocation of the client (and of the JSON library, once the protocol
// module hooks it) goes through these four functions, so that a platform can
// swap the allocator in one place. They behave exactly like the C library's
// functions of the same name, results included. Thread-safe.
#pragma once

#include <cstddef>

[[nodiscard]] void* qv_malloc(size_t size);
[[nodiscard]] void* qv_calloc(size_t count, size_t size);
[[nodiscard]] void* qv_realloc(void* ptr, size_t size);
void qv_free(void* ptr);
