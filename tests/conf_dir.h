// A temporary directory that holds the configuration files a loader test
// writes; it goes with everything in it when the test ends, also when the
// test is a death test's child that ends with exit() and never runs the
// fixture's destructor. Also where the sample configuration files of the
// source tree are.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testutil {

class ConfDir {
 public:
  // `stem` names the directory under /tmp, so that a leftover shows whose
  // it is.
  explicit ConfDir(std::string_view stem) {
    std::string tmpl = "/tmp/" + std::string(stem) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
      return;
    }
    path_ = tmpl;
    // The set first: what exit() runs goes in reverse order, so the set
    // outlives the handler that reads it.
    static const bool registered = [] {
      live();
      return std::atexit(remove_live) == 0;
    }();
    (void)registered;
    live().insert(path_);
  }
  ~ConfDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    live().erase(path_);
  }
  ConfDir(const ConfDir&) = delete;
  ConfDir& operator=(const ConfDir&) = delete;

  // Writes `text` byte for byte as the file `name`; returns its path.
  std::string write(std::string_view text, std::string_view name) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    return p.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::set<std::filesystem::path>& live() {
    static std::set<std::filesystem::path> dirs;
    return dirs;
  }
  static void remove_live() {
    std::error_code ec;
    for (const auto& d : live()) std::filesystem::remove_all(d, ec);
  }

  std::filesystem::path path_;
};

// A file of the source tree, such as the sample configurations in etc/.
// Under CTest the tree's root comes from QUARNRTD_SOURCE_DIR: compiles may be
// cached with paths relative to the build tree, so __FILE__ need not lead back
// to it. Run by hand, the path of this header does.
inline std::filesystem::path source_file(std::string_view rel) {
  const char* root = getenv("QUARNRTD_SOURCE_DIR");
  if (root != nullptr && *root != '\0') return std::filesystem::path(root) / rel;
  return std::filesystem::path(__FILE__).parent_path() / ".." / rel;
}

}  // namespace testutil
