// A GoogleTest fixture's own temporary directory, reached through its
// descriptor, removed with everything in it at the end.
#ifndef SPLITMAKER_TESTS_TEMP_DIRECTORY_H
#define SPLITMAKER_TESTS_TEMP_DIRECTORY_H

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace splitmaker {

class TempDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/splitmaker-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    close(dir_fd_);
    nftw(
        dir_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
  }
  // Writes `content` to the file `name` of the directory.
  void write_file(const std::string& name, const std::string& content) {
    const int fd = openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  std::string dir_;
  int dir_fd_ = -1;
};

}  // namespace splitmaker

#endif
