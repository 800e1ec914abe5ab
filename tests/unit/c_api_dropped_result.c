/* A program that drops a result of the writer: the compiler must say so
 * (-Wunused-result), in C as in C++. Compiled only, by the CApi.dropped_result
 * tests (tests/CMakeLists.txt), as C99 and as C++11 and C++17; never linked.
 * Compiled to an object: GCC warns of it only past the syntax check. */
#include <kestrup/zip.h>

#include <stddef.h>

void drop_the_result(zip_archive* archive);

void drop_the_result(zip_archive* archive) { zipClose(archive, NULL); }
