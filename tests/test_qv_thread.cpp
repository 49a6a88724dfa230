#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/qv_client.h"
#include "engine/qv_thread.h"
#include "qvcsdk.h"
#include "store/qv_cache.h"
#include "support/log_capture.h"
#include "update/qv_stats.h"

namespace {

using namespace std::chrono_literals;

// Counts completions per serial; the callback is a plain function, so the
// state is global to this file.
struct Completions {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<int> count;  // per serial
  std::vector<int> rc;     // last rc per serial
  std::vector<std::thread::id> thread;
  int total = 0;

  void reset(size_t n) {
    std::lock_guard lock(mtx);
    count.assign(n, 0);
    rc.assign(n, 99);
    thread.assign(n, {});
    total = 0;
  }
  bool wait_total(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mtx);
    return cv.wait_for(lock, limit, [&] { return total >= n; });
  }
};
Completions done;

void on_done(qv_url_request* req, int rc) {
  {
    std::lock_guard lock(done.mtx);
    const uint32_t s = req->serial;
    if (s < done.count.size()) {
      ++done.count[s];
      done.rc[s] = rc;
      done.thread[s] = std::this_thread::get_id();
    }
    ++done.total;
  }
  done.cv.notify_all();
}

class PoolTest : public ::testing::Test {
 protected:
  void start(uint32_t queue_max = 0) {
    qv_init_params p{};
    p.lookup_mode = QV_MODE_REP;
    p.lcp_loop_limit = 6;
    p.max_cache_mb = 4;
    p.queue_max = queue_max;
    ASSERT_EQ(qv_initialize(&p), 0);
  }
  void TearDown() override { qv_shutdown(); }

  // Requests live until the test ends; the callback does not free them.
  qv_url_request* alloc(size_t n) {
    reqs_.reset(new qv_url_request[n]);
    return reqs_.get();
  }
  std::unique_ptr<qv_url_request[]> reqs_;
};

// Thousands of requests, some answered from the cache and the rest failing in
// the cloud step: each is completed exactly once, with the right rc.
TEST_F(PoolTest, EveryRequestCompletedExactlyOnce) {
  start(100000);
  constexpr int kCached = 50;
  for (int i = 0; i < kCached; ++i) {
    qv_url_request answered;
    const std::string url = "host" + std::to_string(i) + ".example.com/page";
    ASSERT_EQ(qv_init_request(&answered, url.c_str(), 0), 0);
    answered.data.cc[0] = {3, 90};
    answered.status = 1;
    ASSERT_EQ(qv_running_cache()->add(&answered), 1);
  }

  constexpr int kN = 20000;
  done.reset(kN);
  qv_url_request* reqs = alloc(kN);
  for (int i = 0; i < kN; ++i) {
    const std::string url = "host" + std::to_string(i % 100) + ".example.com/page";
    ASSERT_EQ(qv_lookup(&reqs[i], url.c_str(), i, on_done), 0);
  }
  ASSERT_TRUE(done.wait_total(kN, 60s));
  std::lock_guard lock(done.mtx);
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(done.count[i], 1) << "serial " << i;
    const bool cached = (i % 100) < kCached;
    ASSERT_EQ(done.rc[i], cached ? 0 : -1) << "serial " << i;
    if (cached) {
      ASSERT_EQ(reqs[i].status, 1);
      ASSERT_TRUE(reqs[i].data.flags & QV_FLAG_CACHED);
      ASSERT_EQ(done.thread[i], std::this_thread::get_id()) << "answered by qv_lookup itself";
    } else {
      ASSERT_NE(done.thread[i], std::this_thread::get_id()) << "completed on a worker";
    }
  }
  EXPECT_EQ(done.total, kN);
}

// One request at a time against idle workers: a lost wake-up leaves a request
// in the queue and the wait runs out.
TEST_F(PoolTest, PushRacingIdleWorkersIsNeverLost) {
  start();
  constexpr int kRounds = 5000;
  done.reset(kRounds);
  qv_url_request* reqs = alloc(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(qv_lookup(&reqs[i], "race.example.com", i, on_done), 0);
    ASSERT_TRUE(done.wait_total(i + 1, 10s)) << "request " << i << " was never taken";
  }
}

// Several submitting threads at once, against a small queue limit: every
// accepted request is completed once, every refused one never.
TEST_F(PoolTest, ConcurrentSubmittersWithQueueLimit) {
  start(64);
  constexpr int kThreads = 4;
  constexpr int kPer = 3000;
  done.reset(kThreads * kPer);
  qv_url_request* reqs = alloc(kThreads * kPer);
  std::atomic<int> accepted{0};
  std::vector<std::thread> submitters;
  std::vector<std::vector<int>> refused(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        const int s = t * kPer + i;
        if (qv_lookup(&reqs[s], "busy.example.com/x", s, on_done) == 0) {
          accepted.fetch_add(1);
        } else {
          refused[t].push_back(s);
        }
      }
    });
  }
  for (auto& th : submitters) th.join();
  ASSERT_TRUE(done.wait_total(accepted.load(), 60s));
  std::lock_guard lock(done.mtx);
  EXPECT_EQ(done.total, accepted.load());
  for (const auto& list : refused) {
    for (int s : list) EXPECT_EQ(done.count[s], 0) << "refused request " << s << " completed";
  }
}

// Workers blocked inside completions while more requests queue up; shutdown
// then completes each request once: the held batches by their workers, the
// rest with -1 in queue order on the shutting-down thread.
std::mutex gate_mtx;
std::condition_variable gate_cv;
bool gate_open = false;
std::vector<uint32_t> flushed;  // serials completed on the shutdown thread
std::atomic<std::thread::id> shutdown_thread;

void gated(qv_url_request* req, int rc) {
  if (std::this_thread::get_id() == shutdown_thread.load()) {
    flushed.push_back(req->serial);
  } else {
    std::unique_lock lock(gate_mtx);
    gate_cv.wait(lock, [] { return gate_open; });
  }
  on_done(req, rc);
}

TEST_F(PoolTest, ShutdownFlushesQueueOldestFirst) {
  start();
  constexpr int kN = 1000;
  done.reset(kN);
  flushed.clear();
  gate_open = false;
  qv_url_request* reqs = alloc(kN);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(qv_lookup(&reqs[i], "held.example.com", i, gated), 0);

  std::thread stopper([] {
    shutdown_thread.store(std::this_thread::get_id());
    qv_shutdown();
  });
  // Open the gate only once the shutdown has started; the workers then finish
  // their batches and stop.
  while (shutdown_thread.load() == std::thread::id{}) std::this_thread::yield();
  {
    std::lock_guard lock(gate_mtx);
    gate_open = true;
  }
  gate_cv.notify_all();
  stopper.join();
  shutdown_thread.store({});

  std::lock_guard lock(done.mtx);
  EXPECT_EQ(done.total, kN);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(done.count[i], 1) << "serial " << i;
  for (size_t i = 1; i < flushed.size(); ++i) EXPECT_LT(flushed[i - 1], flushed[i]);
  for (uint32_t s : flushed) EXPECT_EQ(done.rc[s], -1);
}

// Every worker waits inside a completion until the gate opens.
struct Hold {
  std::mutex mtx;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
};
Hold hold;

void held(qv_url_request*, int) {
  std::unique_lock lock(hold.mtx);
  ++hold.waiting;
  hold.cv.notify_all();
  hold.cv.wait(lock, [] { return hold.open; });
}

// What each completion of the test below saw.
struct Seen {
  std::mutex mtx;
  std::vector<std::tuple<const qv_url_request*, int, std::thread::id>> calls;
};
Seen seen;

void record(qv_url_request* req, int rc) {
  std::lock_guard lock(seen.mtx);
  seen.calls.emplace_back(req, rc, std::this_thread::get_id());
}

// The same cached answer reached both ways: by qv_lookup's own probe, on the
// submitting thread before it returns, and by a worker, for a request that
// was queued before the answer arrived. Both complete the request alike:
// rc, every byte of the request (the candidate that matched, the answer,
// the cache flag), and one cache hit each in the counters and statistics.
TEST_F(PoolTest, CachePathAnswersLikeTheWorkerPath) {
  start();
  // Unanswerable requests whose completions hold every worker, so that the
  // next request waits in the queue.
  constexpr int kHeld = 200;
  qv_url_request* reqs = alloc(kHeld + 2);
  for (int i = 0; i < kHeld; ++i) ASSERT_EQ(qv_lookup(&reqs[i], "held.example.com", i, held), 0);
  {
    std::unique_lock lock(hold.mtx);
    ASSERT_TRUE(hold.cv.wait_for(lock, 30s, [] { return hold.waiting >= POOL_SIZE; }));
  }
  qv_stats before{};
  qv_running_cache()->get_stats(&before);

  static constexpr char kUrl[] = "http://www.later.example.com/a/b?x=1";
  qv_url_request& queued = reqs[kHeld];
  qv_url_request& direct = reqs[kHeld + 1];
  ASSERT_EQ(qv_lookup(&queued, kUrl, 7, record), 0);
  {
    std::lock_guard lock(seen.mtx);
    EXPECT_TRUE(seen.calls.empty()) << "nothing knew the answer yet";
  }

  // The answer arrives: one for the whole host.
  qv_url_request answered;
  ASSERT_EQ(qv_init_request(&answered, "later.example.com/other", 0), 0);
  answered.data.cc[0] = {9, 70};
  answered.data.cc[1] = {4, 20};
  answered.data.score = 55;
  answered.data.flags = QV_FLAG_ONE_CAT;
  answered.status = 1;
  ASSERT_EQ(qv_running_cache()->add(&answered), 1);

  ASSERT_EQ(qv_lookup(&direct, kUrl, 7, record), 0);
  {
    std::lock_guard lock(seen.mtx);
    ASSERT_EQ(seen.calls.size(), 1u) << "answered before qv_lookup returned";
    EXPECT_EQ(std::get<0>(seen.calls[0]), &direct);
    EXPECT_EQ(std::get<2>(seen.calls[0]), std::this_thread::get_id());
  }
  {
    std::lock_guard lock(hold.mtx);
    hold.open = true;
  }
  hold.cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(seen.mtx);
      if (seen.calls.size() == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queued request was never completed";
    std::this_thread::sleep_for(1ms);
  }
  qv_stats after{};
  qv_running_cache()->get_stats(&after);

  std::lock_guard lock(seen.mtx);
  EXPECT_EQ(std::get<0>(seen.calls[1]), &queued);
  EXPECT_NE(std::get<2>(seen.calls[1]), std::this_thread::get_id()) << "completed by a worker";
  EXPECT_EQ(std::get<1>(seen.calls[0]), 0);
  EXPECT_EQ(std::get<1>(seen.calls[1]), 0);
  EXPECT_EQ(after.cache_hits, 2u) << "one hit each";
  EXPECT_STREQ(direct.lcp, "later.example.com");
  EXPECT_EQ(direct.data.flags, QV_FLAG_ONE_CAT | QV_FLAG_CACHED);
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(std::memcmp(&queued, &direct, sizeof direct), 0) << "the two paths left different requests";
}

// While it lives, no thread can be created: every new thread asks for a
// stack larger than the address space. Not every C library lets the
// default be set that high (ok() says whether it took).
class ThreadsCannotStart {
 public:
  ThreadsCannotStart() {
    if (pthread_getattr_default_np(&saved_) != 0) return;
    saved_valid_ = true;
    pthread_attr_t huge;
    if (pthread_getattr_default_np(&huge) != 0) return;
    ok_ = pthread_attr_setstacksize(&huge, size_t{1} << 48) == 0 && pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    if (!saved_valid_) return;
    (void)pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

  // true when a test thread indeed could not start.
  bool ok() const {
    if (!ok_) return false;
    try {
      std::thread probe([] {});
      probe.join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }

 private:
  pthread_attr_t saved_{};
  bool saved_valid_ = false;
  bool ok_ = false;
};

// Without a single worker no request could ever be answered: the client
// refuses to start, undoes what it had set up, and starts later.
TEST(PoolStart, NoWorkerMeansNoClient) {
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.lcp_loop_limit = 6;
  p.max_cache_mb = 1;
  {
    ThreadsCannotStart no_threads;
    if (!no_threads.ok()) GTEST_SKIP() << "thread creation cannot be made to fail here";
    LogCapture log;
    EXPECT_EQ(qv_initialize(&p), -1);
    EXPECT_EQ(log.count("No worker thread could be started"), 1u);
    qv_url_request req;
    EXPECT_EQ(qv_lookup(&req, "example.com", 1, [](qv_url_request*, int) { ADD_FAILURE() << "no callback"; }), -1);
  }
  ASSERT_EQ(qv_initialize(&p), 0) << "everything was undone";
  done.reset(1);
  qv_url_request req;
  ASSERT_EQ(qv_lookup(&req, "again.example.com", 0, on_done), 0);
  EXPECT_TRUE(done.wait_total(1, 10s));
  qv_shutdown();
}

TEST_F(PoolTest, IdleShutdownAndRestart) {
  start();
  qv_shutdown();
  start();
  done.reset(1);
  ASSERT_EQ(qv_lookup(alloc(1), "again.example.com", 0, on_done), 0);
  EXPECT_TRUE(done.wait_total(1, 10s));
}

}  // namespace
