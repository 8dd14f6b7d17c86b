#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/client/core_client.h"
#include "internal/config/config.h"
#include "testing/fakecore/fake_core.h"

namespace nimbrook::fakecore {

// A fake core per test, a client of it (bearer "tok", no client certificate) and a
// configuration naming agent "agent-1". Fixtures that need more extend SetUp.
class FakeCoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = FakeCore::Start();
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    auto c = client::CoreClient::NewWithoutClientCert(core_->URL(), "tok", core_->CAFile());
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    cfg_.AgentID = "agent-1";
  }

  std::unique_ptr<FakeCore> core_;
  std::shared_ptr<client::CoreClient> client_;
  config::Config cfg_;
};

}  // namespace nimbrook::fakecore
