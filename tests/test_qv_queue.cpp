#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine/qv_queue.h"
#include "support/log_capture.h"
#include "update/qv_stats.h"

namespace {

// The queue alone, without a worker pool: pushes signal nobody.
class QueueTest : public ::testing::Test {
 protected:
  void open(uint32_t limit) {
    qv_init_params params{};
    params.queue_max = limit;
    ASSERT_EQ(qv_queue_init(&params), 0);
  }
  void TearDown() override { qv_queue_shutdown(); }

  qv_url_request* make(const char* url) {
    auto& req = reqs_[used_++];
    std::memset(&req, 0, sizeof req);
    std::strcpy(req.url, url);
    return &req;
  }

  std::array<qv_url_request, 32> reqs_{};
  size_t used_ = 0;
};

TEST_F(QueueTest, LimitRefusesAndLogs) {
  open(2);
  LogCapture log;
  EXPECT_EQ(qv_queue_push(make("a.example")), 0);
  EXPECT_EQ(qv_queue_push(make("b.example")), 0);
  qv_url_request* third = make("c.example");
  third->next = third;  // a refused request is not touched
  EXPECT_EQ(qv_queue_push(third), -1);
  EXPECT_EQ(third->next, third);
  EXPECT_EQ(log.count("Queue limit reached (2): failed request for c.example"), 1u);
  EXPECT_EQ(qv_queue_depth(), 2);
}

TEST_F(QueueTest, ZeroLimitKeepsDefault) {
  open(0);
  std::vector<qv_url_request> many(QV_QUEUE_DEFAULT_LIMIT + 1);
  for (unsigned i = 0; i < QV_QUEUE_DEFAULT_LIMIT; ++i) ASSERT_EQ(qv_queue_push(&many[i]), 0);
  EXPECT_EQ(qv_queue_push(&many.back()), -1);
  while (qv_queue_pop(16) != nullptr) {
  }
}

TEST_F(QueueTest, PopTakesOldestChainUpToCount) {
  open(0);
  qv_url_request* a = make("a.example");
  qv_url_request* b = make("b.example");
  qv_url_request* c = make("c.example");
  for (auto* r : {a, b, c}) ASSERT_EQ(qv_queue_push(r), 0);

  EXPECT_EQ(qv_queue_pop(0), nullptr);
  EXPECT_EQ(qv_queue_pop(-3), nullptr);

  qv_url_request* first = qv_queue_pop(2);
  EXPECT_EQ(first, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(qv_queue_depth(), 1);
  EXPECT_FALSE(qv_queue_empty());

  EXPECT_EQ(qv_queue_pop(16), c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(qv_queue_depth(), 0);
  EXPECT_TRUE(qv_queue_empty());
  EXPECT_EQ(qv_queue_pop(16), nullptr);

  // The emptied queue appends correctly again.
  ASSERT_EQ(qv_queue_push(a), 0);
  EXPECT_EQ(qv_queue_pop(16), a);
}

TEST_F(QueueTest, BatchesOfSixteenThenRest) {
  open(0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(qv_queue_push(make("x.example")), 0);
  auto length = [](qv_url_request* r) {
    int n = 0;
    for (; r != nullptr; r = r->next) ++n;
    return n;
  };
  EXPECT_EQ(length(qv_queue_pop(16)), 16);
  EXPECT_EQ(length(qv_queue_pop(16)), 4);
}

TEST_F(QueueTest, StatisticsReportPeakSinceLastRead) {
  open(0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(qv_queue_push(make("x.example")), 0);
  while (qv_queue_pop(2) != nullptr) {
  }
  qv_stats stats{};
  qv_queue_get_stats(&stats);
  EXPECT_EQ(stats.queue_depth, 5u);
  qv_queue_get_stats(&stats);
  EXPECT_EQ(stats.queue_depth, 0u);
  qv_queue_get_stats(nullptr);
}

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
    ASSERT_EQ(qv_queue_push(r), 0);
  }
  ASSERT_EQ(qv_queue_push(silent), 0);
  qv_queue_shutdown();
  EXPECT_EQ(completed, (std::vector<qv_url_request*>{a, b, c}));
  EXPECT_EQ(completed_rc, (std::vector<int>{-1, -1, -1}));
  EXPECT_TRUE(qv_queue_empty());

  // Closed: a push is refused without a callback.
  EXPECT_EQ(qv_queue_push(make("e.example")), -1);
  EXPECT_EQ(completed.size(), 3u);
}

// A completion run by the shutdown may submit again; it is refused, not
// deadlocked and not lost.
qv_url_request resubmitted;
int resubmit_rc = 1;
void resubmit(qv_url_request* req, int) {
  resubmit_rc = qv_queue_push(&resubmitted);
  (void)req;
}

TEST_F(QueueTest, CompletionDuringShutdownMaySubmit) {
  open(0);
  qv_url_request* a = make("a.example");
  a->callback = resubmit;
  ASSERT_EQ(qv_queue_push(a), 0);
  qv_queue_shutdown();
  EXPECT_EQ(resubmit_rc, -1);
}

}  // namespace
