#include <gtest/gtest.h>

#include "internal/jobworker/test_support.h"

namespace nimbrook::jobworker::testing {
namespace {

// Read-only jobs are prefix queries and exclusive ones session resets; both block in the
// driver on a latch named after their peer address.
class GateTest : public WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    script_->received = [this](const Context&, const std::string& peer) {
      latches_.Enter(peer);
      return std::vector<std::string>{};
    };
    script_->reset = [this](const Context& ctx, const std::string& peer, const std::string&) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        deadlines_[peer] = ctx.Deadline();
        readersWhenWriterRan_ = latches_.Running();
        postedWhenWriterRan_ = Results().size();
      }
      latches_.Enter(peer);
      return ok();
    };
  }
  void Read(const std::string& id, const std::string& router, const std::string& peer) {
    Enqueue(id, router, "prefix_query", {{"peer_ip", peer}});
  }
  void Write(const std::string& id, const std::string& router, const std::string& peer) {
    Enqueue(id, router, "reset_session", {{"peer_ip", peer}});
  }
  void Tick(const Context& ctx) { ASSERT_TRUE(worker_->pollAndExecute(ctx)); }

  Latches latches_;
  std::mutex mu_;
  std::map<std::string, std::optional<base::SteadyTime>> deadlines_;
  int readersWhenWriterRan_ = -1;
  size_t postedWhenWriterRan_ = 0;
};

TEST_F(GateTest, FourReadersShareARouterAndTheFifthWaitsForAFreeSlot) {
  for (int i = 1; i <= 5; ++i) Read("j" + std::to_string(i), "r1", "10.0.0." + std::to_string(i));
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(4));
  EXPECT_EQ(worker_->gateFor("r1")->SlotsTaken(), 4);
  EXPECT_EQ(latches_.Entered().size(), 4u);

  std::string first = latches_.Entered()[0];
  latches_.Release(first);
  ASSERT_TRUE(latches_.AwaitEntered(5));
  for (int i = 1; i <= 5; ++i) latches_.Release("10.0.0." + std::to_string(i));
  worker_->WaitTasks();
  EXPECT_EQ(latches_.MaxRunning(), 4);
  EXPECT_EQ(Results().size(), 5u);
  EXPECT_EQ(worker_->gateFor("r1")->SlotsTaken(), 0);
}

TEST_F(GateTest, AWaitingWriterWaitsForReadersAndKeepsLaterReadersOut) {
  Read("a", "r1", "10.0.0.1");
  Read("b", "r1", "10.0.0.2");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(2));

  Write("w", "r1", "10.0.0.9");
  Tick(ctx_);
  auto gate = worker_->gateFor("r1");
  ASSERT_TRUE(testutil::Eventually([&] { return gate->WaitingWriters() == 1; }));

  Read("c", "r1", "10.0.0.3");
  Tick(ctx_);
  // The later reader holds its slot while it waits behind the writer.
  ASSERT_TRUE(testutil::Eventually([&] { return gate->SlotsTaken() == 3; }));

  latches_.Release("10.0.0.1");
  latches_.Release("10.0.0.2");
  ASSERT_TRUE(latches_.AwaitEntered(3));
  EXPECT_EQ(latches_.Entered()[2], "10.0.0.9") << "the writer goes before the later reader";
  latches_.Release("10.0.0.9");
  ASSERT_TRUE(latches_.AwaitEntered(4));
  EXPECT_EQ(latches_.Entered()[3], "10.0.0.3");
  latches_.Release("10.0.0.3");
  worker_->WaitTasks();
  EXPECT_EQ(readersWhenWriterRan_, 0);
  EXPECT_EQ(postedWhenWriterRan_, 2u) << "readers post their results before releasing the gate";
  EXPECT_EQ(Results().size(), 4u);
}

TEST_F(GateTest, AJobOnAnotherRouterNeverWaits) {
  Write("w1", "r1", "10.0.0.9");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(1));

  for (auto [id, router, exclusive] : {std::tuple{"w2", "r2", true}, {"q2", "r2", false}}) {
    SCOPED_TRACE(id);
    std::string peer = exclusive ? "10.0.1.9" : "10.0.1.1";
    exclusive ? Write(id, router, peer) : Read(id, router, peer);
    Tick(ctx_);
    latches_.Release(peer);
    ASSERT_TRUE(testutil::Eventually([&] { return Results().contains(id); }));
  }
  EXPECT_FALSE(Results().contains("w1")) << "r1 is still held";
  latches_.Release("10.0.0.9");
  worker_->WaitTasks();
  EXPECT_TRUE(Results().contains("w1"));
}

TEST_F(GateTest, AReaderCancelledWhileWaitingForASlotVanishesWithoutAResult) {
  for (int i = 1; i <= 4; ++i) Read("j" + std::to_string(i), "r1", "10.0.0." + std::to_string(i));
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(4));

  auto [late, cancelLate] = Context::WithCancel(ctx_);
  Read("late", "r1", "10.0.0.5");
  Tick(late);
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->InFlight() == 5; }));
  cancelLate();
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->InFlight() == 4; }));

  for (int i = 1; i <= 4; ++i) latches_.Release("10.0.0." + std::to_string(i));
  worker_->WaitTasks();
  auto results = Results();
  EXPECT_EQ(results.size(), 4u);
  EXPECT_FALSE(results.contains("late"));
  EXPECT_EQ(latches_.Entered().size(), 4u);
  EXPECT_TRUE(capture_.find("submitting job result").empty());
  EXPECT_EQ(worker_->gateFor("r1")->SlotsTaken(), 0);
}

TEST_F(GateTest, TheTimeOutStartsOnceTheGateIsHeld) {
  Write("first", "r1", "10.0.0.1");
  Write("second", "r1", "10.0.0.2");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(1));
  std::string held = latches_.Entered()[0];
  std::string waiting = held == "10.0.0.1" ? "10.0.0.2" : "10.0.0.1";
  auto released = std::chrono::steady_clock::now();
  latches_.Release(held);
  ASSERT_TRUE(latches_.AwaitEntered(2));
  latches_.Release(waiting);
  worker_->WaitTasks();
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_TRUE(deadlines_[waiting].has_value());
  EXPECT_GE(*deadlines_[waiting], released + std::chrono::seconds(30));
  EXPECT_LE(*deadlines_[waiting], std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

}  // namespace
}  // namespace nimbrook::jobworker::testing
