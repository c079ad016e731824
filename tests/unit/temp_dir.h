// A temporary folder under /tmp for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <string>

#include "common/files.h"

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vlkr-test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { vlkr::removeTree(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};
