// A test fixture of the end-to-end tests that serve bases written under
// msgbase/ of a scratch directory: the directory, the server started in it,
// and a stop at the end that must be clean and leave no sanitizer report.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "harness.h"

class ServedTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_ / "msgbase");
  }
  void TearDown() override {
    if (srv_.running()) {
      EXPECT_EQ(srv_.Stop(SIGTERM), 0) << srv_.Output().substr(0, 4000);
    }
    EXPECT_EQ(srv_.SanitizerReport(), "");
  }
  // The path of base `name` under msgbase/.
  std::string Base(const std::string& name) { return dir_ / ("msgbase/" + name); }

  harness::TempDir dir_;
  harness::Server srv_{dir_};
};
