// Basic types shared by the core library's headers: forward declarations of
// the opaque objects so that headers can name them without pulling each other in.
#pragma once

#include <cstddef>
#include <cstdint>

using qel_result_t = std::uint32_t;

struct qel_mem;
using qel_mem_t = struct qel_mem;
struct qel_mempool;
using qel_mempool_t = struct qel_mempool;
struct qel_buffer;
using qel_buffer_t = struct qel_buffer;
struct qel_lex;
using qel_lex_t = struct qel_lex;
struct qel_symtab;
using qel_symtab_t = struct qel_symtab;
struct qel_heap;
using qel_heap_t = struct qel_heap;
