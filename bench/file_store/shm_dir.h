// A fresh directory on tmpfs (/dev/shm) for a benchmark's stores, removed
// with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velkor::bench {

class ShmDir {
 public:
  ShmDir() {
    std::string pattern = "/dev/shm/velkor-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ShmDir() { std::filesystem::remove_all(path_); }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velkor::bench
