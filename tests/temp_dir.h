// A fresh temporary folder for a test, removed with everything in it at the end, and whole-file
// writes into it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace zyvrel::testing {

class TempDir {
 public:
  explicit TempDir(const char* tag = "test") {
    std::string templ = std::string("/tmp/zyvrel-") + tag + "-XXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~TempDir() {
    if (!path_.empty() && std::system(("rm -rf '" + path_ + "'").c_str()) != 0) path_.clear();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace zyvrel::testing
