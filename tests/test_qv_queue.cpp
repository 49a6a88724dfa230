/*
 * RequestQueue works here as a bounded first-in-first-out list of qv_url_request records linked
 * through next. A push appends unless the queue is full or closed. A pop detaches a
 * null-terminated chain of up to count of the oldest requests. get_stats reports the peak depth
 * since the last read. shutdown completes each queued request that has a callback, in order and
 * with -1, and then refuses further pushes. The fixture hands out zeroed requests from a fixed
 * pool of 32, and file-level globals record callback results.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/qv_queue.h"
#include "support/log_capture.h"
#include "update/qv_stats.h"

namespace {

// The queue alone, without a worker pool: pushes signal nobody.
class QueueTest : public ::testing::Test {
 protected:
  // A limit of 0 falls back to QV_QUEUE_DEFAULT_LIMIT.
  void open(uint32_t limit) { q_.emplace(limit); }
  void TearDown() override {
    // Runs while reqs_ still exists, so requests left queued are handled before their storage goes
    // away.
    if (q_) q_->shutdown();
  }

  qv_url_request* make(const char* url) {
    // Each call takes the next unused slot and zeroes it, so next and callback start out null.
    auto& req = reqs_[used_++];
    std::memset(&req, 0, sizeof req);
    std::strcpy(req.url, url);
    return &req;
  }

  std::optional<RequestQueue> q_;
  std::array<qv_url_request, 32> reqs_{};
  size_t used_ = 0;
};

TEST_F(QueueTest, LimitRefusesAndLogs) {
  open(2);
  LogCapture log;
  EXPECT_EQ(q_->push(make("a.example")), 0);
  EXPECT_EQ(q_->push(make("b.example")), 0);
  qv_url_request* third = make("c.example");
  third->next = third;  // a refused request is not touched
  EXPECT_EQ(q_->push(third), -1);
  EXPECT_EQ(third->next, third);
  EXPECT_EQ(log.count("Queue limit reached (2): failed request for c.example"), 1u);
  EXPECT_EQ(q_->depth(), 2);
}

TEST_F(QueueTest, ZeroLimitKeepsDefault) {
  open(0);
  // These are value-initialised, so they carry no callback. The loop afterwards drains them.
  std::vector<qv_url_request> many(QV_QUEUE_DEFAULT_LIMIT + 1);
  for (unsigned i = 0; i < QV_QUEUE_DEFAULT_LIMIT; ++i) ASSERT_EQ(q_->push(&many[i]), 0);
  EXPECT_EQ(q_->push(&many.back()), -1);
  while (q_->pop(16) != nullptr) {
  }
}

TEST_F(QueueTest, PopTakesOldestChainUpToCount) {
  open(0);
  qv_url_request* a = make("a.example");
  qv_url_request* b = make("b.example");
  qv_url_request* c = make("c.example");
  for (auto* r : {a, b, c}) ASSERT_EQ(q_->push(r), 0);

  // A zero or negative count returns null and removes nothing.
  EXPECT_EQ(q_->pop(0), nullptr);
  EXPECT_EQ(q_->pop(-3), nullptr);

  // The chain returned is cut after b, so c stays queued and the depth drops to 1.
  qv_url_request* first = q_->pop(2);
  EXPECT_EQ(first, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(q_->depth(), 1);
  EXPECT_FALSE(q_->empty());

  EXPECT_EQ(q_->pop(16), c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(q_->depth(), 0);
  EXPECT_TRUE(q_->empty());
  EXPECT_EQ(q_->pop(16), nullptr);

  // The emptied queue appends correctly again.
  ASSERT_EQ(q_->push(a), 0);
  EXPECT_EQ(q_->pop(16), a);
}

TEST_F(QueueTest, BatchesOfSixteenThenRest) {
  open(0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(q_->push(make("x.example")), 0);
  auto length = [](qv_url_request* r) {
    int n = 0;
    for (; r != nullptr; r = r->next) ++n;
    return n;
  };
  // 20 requests come back as a chain of 16, then the remaining 4.
  EXPECT_EQ(length(q_->pop(16)), 16);
  EXPECT_EQ(length(q_->pop(16)), 4);
}

TEST_F(QueueTest, StatisticsReportPeakSinceLastRead) {
  open(0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(q_->push(make("x.example")), 0);
  while (q_->pop(2) != nullptr) {
  }
  qv_stats stats{};
  q_->get_stats(&stats);
  // The peak of 5 is reported even though the queue was already drained. The next read is reset to
  // 0, and a null pointer is accepted.
  EXPECT_EQ(stats.queue_depth, 5u);
  q_->get_stats(&stats);
  EXPECT_EQ(stats.queue_depth, 0u);
  q_->get_stats(nullptr);
}

// Globals, because the callback is a plain function taking no user context.
std::vector<qv_url_request*> completed;
std::vector<int> completed_rc;
void record(qv_url_request* req, int rc) {
  completed.push_back(req);
  completed_rc.push_back(rc);
}

TEST_F(QueueTest, ShutdownCompletesOldestFirstAndCloses) {
  open(0);
  completed.clear();
  completed_rc.clear();
  qv_url_request* a = make("a.example");
  qv_url_request* b = make("b.example");
  qv_url_request* c = make("c.example");
  qv_url_request* silent = make("d.example");  // no callback: just dropped
  for (auto* r : {a, b, c}) {
    r->callback = record;
    ASSERT_EQ(q_->push(r), 0);
  }
  ASSERT_EQ(q_->push(silent), 0);
  q_->shutdown();
  EXPECT_EQ(completed, (std::vector<qv_url_request*>{a, b, c}));
  // Completion follows push order, a then b then c, each with rc -1. The request without a
  // callback is dropped without a call.
  EXPECT_EQ(completed_rc, (std::vector<int>{-1, -1, -1}));
  EXPECT_TRUE(q_->empty());

  // Closed: a push is refused without a callback.
  EXPECT_EQ(q_->push(make("e.example")), -1);
  EXPECT_EQ(completed.size(), 3u);
}

// A completion run by the shutdown may submit again; it is refused, not
// deadlocked and not lost.
qv_url_request resubmitted;
RequestQueue* resubmit_queue = nullptr;
// This starts at 1 so that a value left unchanged would show the callback never ran.
int resubmit_rc = 1;
void resubmit(qv_url_request* req, int) {
  // Runs inside shutdown, when the queue is already closed, so this push must return -1.
  resubmit_rc = resubmit_queue->push(&resubmitted);
  (void)req;
}

TEST_F(QueueTest, CompletionDuringShutdownMaySubmit) {
  open(0);
  qv_url_request* a = make("a.example");
  a->callback = resubmit;
  resubmit_queue = &*q_;
  ASSERT_EQ(q_->push(a), 0);
  q_->shutdown();
  EXPECT_EQ(resubmit_rc, -1);
}

}  // namespace
