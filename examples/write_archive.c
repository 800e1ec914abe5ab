/* Writes a ZIP archive from data held in memory through the installed
   kestrup library, from C (C99): one entry stored, one deflated, each with a
   comment, and a global comment. It writes the same archive as
   write_archive.cpp.

     write_archive_c out.zip

   Exit status 0 when the archive was written, 1 otherwise. */
#include <kestrup/zip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Begins an entry dated 2024-05-01 12:30:00, writes `size` bytes of `data`
   and ends it. */
static int add_entry(zip_archive* archive, const char* name, const char* data, size_t size, const char* comment,
                     int level) {
    zip_entry_info info;
    const int method = level == 0 ? 0 : 8; /* 0 stores, 8 deflates */
    int result;
    memset(&info, 0, sizeof info);
    info.date.year = 2024;
    info.date.mon = 4; /* months count from 0 */
    info.date.mday = 1;
    info.date.hour = 12;
    info.date.min = 30;
    result = zipOpenNewFileInZip(archive, name, &info, NULL, 0, NULL, 0, comment, method, level);
    if (result == ZIP_RESULT_OK) {
        int closed;
        result = zipWriteInFileInZip(archive, data, (uint32_t)size);
        closed = zipCloseFileInZip(archive); /* ends the entry even after a failed write */
        if (result == ZIP_RESULT_OK) result = closed;
    }
    if (result != ZIP_RESULT_OK) fprintf(stderr, "cannot add %s: result %d\n", name, result);
    return result;
}

int main(int argc, char* argv[]) {
    static const char line[] = "Every line of this text repeats, so deflate shrinks it well.\n";
    static char text[200 * (sizeof line - 1)];
    const char* hello = "Hello from kestrup.\n";
    zip_archive* archive;
    int result;
    int closed;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: write_archive_c out.zip\n");
        return 1;
    }
    /* The library in use must be of the major version these headers describe. */
    if (atoi(zipVersion()) != KESTRUP_VERSION_MAJOR) {
        fprintf(stderr, "kestrup %s in use, headers of %s\n", zipVersion(), KESTRUP_VERSION_STRING);
        return 1;
    }
    for (i = 0; i < 200; ++i) memcpy(text + i * (sizeof line - 1), line, sizeof line - 1);

    /* Null table: the standard I/O one (fill_fopen64_filefunc in ioapi.h). */
    archive = zipOpen2(argv[1], 0, NULL, NULL);
    if (archive == NULL) {
        fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    result = add_entry(archive, "hello.txt", hello, strlen(hello), "stored as it is", 0);
    if (result == ZIP_RESULT_OK) {
        result = add_entry(archive, "docs/repeated.txt", text, sizeof text, "deflated at level 9", 9);
    }
    /* zipClose releases the archive whatever happened before. */
    closed = zipClose(archive, "written by the kestrup library example");
    if (result == ZIP_RESULT_OK) result = closed;
    if (result != ZIP_RESULT_OK) {
        fprintf(stderr, "writing %s failed: result %d\n", argv[1], result);
        remove(argv[1]);
        return 1;
    }
    printf("wrote %s\n", argv[1]);
    return 0;
}
