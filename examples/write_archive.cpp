// Writes a ZIP archive from data held in memory through the installed kestrup
// library: one entry stored, one deflated, each with a comment, and a global
// comment.
//
//   write_archive out.zip
//
// Exit status 0 when the archive was written, 1 otherwise.
#include <kestrup/zip.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Begins an entry dated 2024-05-01 12:30:00, writes `data` and ends it.
int add_entry(zip_archive* archive, const char* name, const std::string& data, const char* comment, int level) {
    zip_entry_info info{};
    info.date = zip_date{0, 30, 12, 1, 4, 2024};  // sec, min, hour, day, month from 0, year
    const int method = level == 0 ? 0 : 8;        // 0 stores, 8 deflates
    int result = zipOpenNewFileInZip(archive, name, &info, nullptr, 0, nullptr, 0, comment, method, level);
    if (result == ZIP_RESULT_OK) {
        result = zipWriteInFileInZip(archive, data.data(), static_cast<std::uint32_t>(data.size()));
        const int closed = zipCloseFileInZip(archive);  // ends the entry even after a failed write
        if (result == ZIP_RESULT_OK) result = closed;
    }
    if (result != ZIP_RESULT_OK) std::fprintf(stderr, "cannot add %s: result %d\n", name, result);
    return result;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_archive out.zip\n");
        return 1;
    }
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Every line of this text repeats, so deflate shrinks it well.\n";

    // Null table: the standard I/O one (fill_fopen_filefunc in ioapi.h).
    zip_archive* archive = zipOpen2(argv[1], 0, nullptr, nullptr);
    if (archive == nullptr) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    int result = add_entry(archive, "hello.txt", "Hello from kestrup.\n", "stored as it is", 0);
    if (result == ZIP_RESULT_OK) result = add_entry(archive, "docs/repeated.txt", text, "deflated at level 9", 9);
    // zipClose releases the archive whatever happened before.
    const int closed = zipClose(archive, "written by the kestrup library example");
    if (result == ZIP_RESULT_OK) result = closed;
    if (result != ZIP_RESULT_OK) {
        std::fprintf(stderr, "writing %s failed: result %d\n", argv[1], result);
        std::remove(argv[1]);
        return 1;
    }
    std::printf("wrote %s\n", argv[1]);
    return 0;
}
