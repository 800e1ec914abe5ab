// The installed headers as a C program sees them. Built as C99 with
// -pedantic -Werror and linked against the library: every function it calls
// must have C linkage. The same source is compiled as C++11 to C++20 (see
// tests/CMakeLists.txt), so it keeps to what both languages share.
//
//   c_api_check DIR     writes DIR/c_api_64.zip and DIR/c_api_win32.zip
//
// Exit status 0 when every check held; each failed check prints one line.
#include <kestrup/ioapi.h>
#include <kestrup/iowin32.h>
#include <kestrup/zip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what, int line) {
    if (!ok) {
        printf("c_api_check.c:%d: failed: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(cond) check((cond) ? 1 : 0, #cond, __LINE__)

static const char kStored[] = "Stored by a C program.\n";
static const char kComment[] = "written from C";

// Two entries (one stored, one deflated) and a global comment, through
// whichever handle the caller opened.
static void write_entries(zip_archive* archive) {
    zip_entry_info info;
    char text[2000];
    size_t i;
    memset(&info, 0, sizeof info);
    info.date.year = 2024;
    info.date.mon = 4;
    info.date.mday = 1;
    info.date.hour = 12;
    info.date.min = 30;
    for (i = 0; i < sizeof text; ++i) text[i] = (char)('a' + i % 7);

    CHECK(zipOpenNewFileInZip(archive, "stored.txt", &info, NULL, 0, NULL, 0, "stored", 0, 0) == ZIP_RESULT_OK);
    CHECK(zipWriteInFileInZip(archive, kStored, (uint32_t)strlen(kStored)) == ZIP_RESULT_OK);
    CHECK(zipCloseFileInZip(archive) == ZIP_RESULT_OK);
    CHECK(zipOpenNewFileInZip4(archive, "deflated.txt", &info, NULL, 0, NULL, 0, NULL, 8, 9, 0, -15, 8, 0, NULL, 0,
                               0) == ZIP_RESULT_OK);
    CHECK(zipWriteInFileInZip(archive, text, (uint32_t)sizeof text) == ZIP_RESULT_OK);
    CHECK(zipCloseFileInZipRaw(archive, 0, 0) == ZIP_RESULT_OK);
    CHECK(zipClose(archive, kComment) == ZIP_RESULT_OK);
}

static unsigned read16(const unsigned char* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }

// The archive starts with a local header, stores the first entry's bytes
// after its name, and ends with an end record of two entries and the comment.
static void check_archive(const char* path) {
    unsigned char bytes[4096];
    size_t size;
    const unsigned char* end;
    const size_t comment_length = strlen(kComment);
    FILE* f = fopen(path, "rb");
    CHECK(f != NULL);
    if (f == NULL) return;
    size = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    CHECK(size > 30 + 22 + comment_length && size < sizeof bytes);
    if (size <= 30 + 22 + comment_length || size >= sizeof bytes) return;
    CHECK(memcmp(bytes, "PK\3\4", 4) == 0);
    CHECK(read16(bytes + 26) == strlen("stored.txt"));
    CHECK(memcmp(bytes + 30, "stored.txt", strlen("stored.txt")) == 0);
    CHECK(memcmp(bytes + 30 + strlen("stored.txt"), kStored, strlen(kStored)) == 0);
    end = bytes + size - 22 - comment_length;
    CHECK(memcmp(end, "PK\5\6", 4) == 0);
    CHECK(read16(end + 8) == 2 && read16(end + 10) == 2);
    CHECK(read16(end + 20) == comment_length);
    CHECK(memcmp(end + 22, kComment, comment_length) == 0);
}

// Writes the entries through a handle just opened on `path`, then checks the file.
static void write_through(zip_archive* archive, const char* path) {
    CHECK(archive != NULL);
    if (archive == NULL) return;
    write_entries(archive);
    check_archive(path);
}

int main(int argc, char* argv[]) {
    char path64[1024];
    char path_win32[1024];
    filefunc64_table table64;
    filefunc_table table_win32;
    const char* version = zipVersion();
    char* after_major = NULL;
    long major;

    if (argc != 2 || strlen(argv[1]) > 900) {
        printf("usage: c_api_check DIR\n");
        return 2;
    }
    snprintf(path64, sizeof path64, "%s/c_api_64.zip", argv[1]);
    snprintf(path_win32, sizeof path_win32, "%s/c_api_win32.zip", argv[1]);

    // The library in use is the one these headers describe.
    CHECK(version != NULL && strcmp(version, KESTRUP_VERSION_STRING) == 0);
    major = strtol(KESTRUP_VERSION_STRING, &after_major, 10);
    CHECK(major == KESTRUP_VERSION_MAJOR && *after_major == '.');
    CHECK(strtol(after_major + 1, NULL, 10) == KESTRUP_VERSION_MINOR);

    // Misuse is reported, not a crash.
    CHECK(zipClose(NULL, NULL) == ZIP_RESULT_BAD_PARAM);
    CHECK(zipWriteInFileInZip(NULL, kStored, 1) == ZIP_RESULT_BAD_PARAM);
    CHECK(win32_stream_adopt(NULL) == NULL);  // no handle: no stream, nothing closed

    fill_fopen64_filefunc(&table64);
    write_through(zipOpen2_64(path64, ZIP_OPEN_CREATE, NULL, &table64), path64);
    fill_win32_filefunc(&table_win32);
    write_through(zipOpen2(path_win32, ZIP_OPEN_CREATE, NULL, &table_win32), path_win32);

    if (failures != 0) printf("%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
