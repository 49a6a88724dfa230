// A test fixture whose suite shares one loopback classification service:
// started once (with the process's shared certificates), stopped after the
// suite's last test. Suite names its answers with
// `static std::string service_data()`; keys it does not know get no answer.
// Each test's SetUp calls service_ready() first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_service.h"

template <typename Suite, typename Base = ::testing::Test>
class ServiceSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    TestService::Options opts;
    opts.shared_certs = true;
    opts.unknown = "omit";
    svc_ = new TestService(Suite::service_data(), opts);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // The service runs, and its counters and fault rules are cleared.
  static void service_ready() {
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    ASSERT_TRUE(svc_->reset());
  }

  static inline TestService* svc_ = nullptr;
};
