// The version of the writer: the header's macros, the library's answer at
// run time and the build's project version are one and the same.
#include <gtest/gtest.h>

#include <string>

#include "zip/zip.h"

namespace {

TEST(Version, HeaderLibraryAndBuildAgree) {
    ASSERT_NE(zipVersion(), nullptr);
    EXPECT_STREQ(zipVersion(), KESTRUP_VERSION_STRING);
    // KESTRUP_VERSION is the build's project(VERSION): the header follows it.
    EXPECT_STREQ(KESTRUP_VERSION_STRING, KESTRUP_VERSION);
    const std::string version = KESTRUP_VERSION_STRING;
    const std::size_t dot = version.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(std::stoi(version.substr(0, dot)), KESTRUP_VERSION_MAJOR);
    EXPECT_EQ(std::stoi(version.substr(dot + 1)), KESTRUP_VERSION_MINOR);
}

}  // namespace
