// dns_filter_kmod end to end on loopback: dig asks the stand-in, dnsmasq is
// the upstream resolver with local data, and either dns_filterd (with the
// loopback classification service) or the test itself sits on the other end
// of the channel FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/kmod_stack.h"
#include "support/target_program.h"
#include "support/temp_dir.h"
#include "support/service_suite.h"
#include "support/test_service.h"

namespace {

using Ms = std::chrono::milliseconds;

const char kServiceData[] = R"({
  "urls": {
    "bad.example.com": {"cats": [[7, 80]], "reputation": 10},
    "white.example.com": {"cats": [[7, 80]], "reputation": 10},
    "proceed.example.com": {"cats": [[7, 80]], "reputation": 10},
    "allowed.example.com": {"cats": [[3, 90]], "reputation": 90},
    "outage1.example.org": {"cats": [[7, 80]], "reputation": 10},
    "outage2.example.org": {"cats": [[7, 80]], "reputation": 10},
    "after.example.org": {"cats": [[7, 80]], "reputation": 10}
  },
  "unknown": "omit"})";

// What the upstream knows; every other name it refuses. big.example.com's
// TXT answer is too big for a UDP message.
const std::string kBigText = std::string(250, 't');
const std::vector<std::string> kUpstreamData = {
    "--address=/bad.example.com/192.0.2.66",
    "--address=/bad.example.com/2001:db8::66",
    "--address=/allowed.example.com/192.0.2.1",
    "--address=/black.example.net/192.0.2.77",
    "--address=/white.example.com/192.0.2.88",
    "--address=/proceed.example.com/192.0.2.99",
    "--address=/example.org/192.0.2.55",
    "--txt-record=big.example.com," + kBigText + "," + kBigText + "," + kBigText + "," + kBigText + "," + kBigText +
        "," + kBigText,
};

// The MAC the neighbour table gives the loopback client in these tests.
const char kArp[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "127.0.0.1        0x1         0x2         02:00:00:00:00:01     *        lo\n";

std::string missing_tools() {
  for (const char* tool : {"dig", "dnsmasq"}) {
    if (find_program(tool).empty()) {
      return std::string(tool) + " is not installed (scripts/install-deps.sh installs bind9-dnsutils and dnsmasq-base)";
    }
  }
  return {};
}

// dnsmasq, the stand-in and (unless without_daemon) the daemon, in the
// daemon harness's scratch root.
class Stack {
 public:
  Stack(TestService* svc, DaemonHarness::Options o, const std::vector<std::string>& kmod_args, bool with_daemon = true)
      : upstream_(kUpstreamData, scratch_.path()), daemon_(svc, no_channels(std::move(o))) {
    daemon_.write_file("/proc/net/arp", kArp);
    kmod_ = std::make_unique<KmodProcess>(daemon_.path(""), upstream_.port(), kmod_args);
    ready_ = upstream_.ready() && kmod_->ready() && (!with_daemon || daemon_.start());
  }

  bool ready() const { return ready_; }
  std::string why() {
    return "upstream " + std::to_string(upstream_.ready()) + ", stand-in: " + kmod_->output() +
           "\ndaemon: " + daemon_.debug_log();
  }
  DigAnswer dig(const std::string& name, const std::string& type, bool tcp = false) {
    return ::dig(kmod_->port(), name, type, tcp, scratch_.file("dig.out"));
  }
  DaemonHarness& daemon() { return daemon_; }
  KmodProcess& kmod() { return *kmod_; }
  std::string path(const std::string& abs) const { return daemon_.path(abs); }

 private:
  // The stand-in makes the channel FIFOs; the harness must not.
  static DaemonHarness::Options no_channels(DaemonHarness::Options o) {
    o.channels = false;
    return o;
  }

  TempDir scratch_;
  Dnsmasq upstream_;
  DaemonHarness daemon_;
  std::unique_ptr<KmodProcess> kmod_;
  bool ready_ = false;
};

// "TYPE DATA TTL" of every answer record, for comparisons.
std::vector<std::string> records(const DigAnswer& a) {
  std::vector<std::string> out;
  for (const auto& r : a.answers) out.push_back(r.type + " " + r.data + " " + std::to_string(r.ttl));
  return out;
}

class KmodTest : public ServiceSuite<KmodTest> {
 public:  // the suite's service reads it
  static std::string service_data() { return kServiceData; }

 protected:
  void SetUp() override {
    const std::string missing = missing_tools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_NO_FATAL_FAILURE(service_ready());
  }
};

// Blocked, allowed, listed and proceeded names, over UDP and TCP.
TEST_F(KmodTest, AnswersByVerdict) {
  DaemonHarness::Options o;
  o.config =
      "Category=7\nCategory_risk=40\nAction=block\nFake_dns_response_ttl=60\nLogging=yes\n"
      "Whitelist_profile=1\nBlacklist_profile=1\n";
  o.white_list = "white.example.com\n";
  o.black_list = "black.example.net\nproceed.example.com\n";
  Stack s(svc_, o, {"--block-ipv4", "192.0.2.250", "--block-ipv6", "2001:db8::250"});
  ASSERT_TRUE(s.ready()) << s.why();
  // The neighbour table gave the daemon the client's MAC, so this entry applies.
  ASSERT_EQ(s.daemon().control("proceed 02:00:00:00:00:01 proceed.example.com"), std::vector<std::string>{"success"});

  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"bad.example.com", "A", {"A 192.0.2.250 60"}},
      {"bad.example.com", "AAAA", {"AAAA 2001:db8::250 60"}},
      {"bad.example.com", "TXT", {}},  // blocked: an empty answer, not the upstream's
      {"black.example.net", "A", {"A 192.0.2.250 60"}},
      {"allowed.example.com", "A", {"A 192.0.2.1 300"}},
      {"white.example.com", "A", {"A 192.0.2.88 300"}},
      {"proceed.example.com", "A", {"A 192.0.2.99 300"}},
      {"unknown.example.net", "A", {}},  // no verdict of the service: the upstream's REFUSED
  };
  for (bool tcp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + c.type + (tcp ? " over TCP" : " over UDP"));
      const DigAnswer a = s.dig(c.name, c.type, tcp);
      EXPECT_EQ(a.status, std::string(c.name) == "unknown.example.net" ? "REFUSED" : "NOERROR") << a.text;
      EXPECT_EQ(records(a), c.answers) << a.text;
    }
  }
  // An answer too big for UDP: the stand-in asks again over TCP for a TCP
  // client (dig over UDP sees the truncated answer and asks over TCP itself).
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "big over TCP" : "big over UDP");
    const DigAnswer a = s.dig("big.example.com", "TXT", tcp);
    ASSERT_EQ(a.answers.size(), 1u) << a.text;
    EXPECT_GT(a.answers[0].data.size(), 6 * kBigText.size()) << "all six strings";
  }
  // The daemon saw every name as the client asked it, and the stand-in logged
  // each block (three of bad.example.com and one of the black list, twice).
  EXPECT_TRUE(s.daemon().wait_log("FQDN: allowed.example.com\n"));
  const std::string log = read_text(s.path("/var/log/dns_filter_kmod.log"));
  size_t lines = 0;
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 8u) << log;
  EXPECT_NE(log.find(" blocked bad.example.com type 28 from 127.0.0.1 category Gambling\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" blocked black.example.net type 1 from 127.0.0.1 category Blacklist\n"), std::string::npos)
      << log;
}

// Action pass makes the daemon's settings say "do not block": bad names get
// the upstream's answer, until a reload says block again.
TEST_F(KmodTest, ActionPassThenBlockAfterReload) {
  DaemonHarness::Options o;
  o.config = "Category=7\nAction=pass\n";
  Stack s(svc_, o, {});
  ASSERT_TRUE(s.ready()) << s.why();
  EXPECT_EQ(records(s.dig("bad.example.com", "A")), std::vector<std::string>{"A 192.0.2.66 300"});
  EXPECT_TRUE(s.daemon().wait_log("FQDN(bad.example.com) is Gambling\n")) << "judged bad all the same";

  s.daemon().write_file("/tmp/dns_filter.conf", "Category=7\nAction=block\n");
  ASSERT_EQ(s.daemon().signal(SIGHUP), 0);
  ASSERT_TRUE(s.daemon().wait_log("action = block\n"));
  // Default block address and the daemon's default TTL.
  EXPECT_EQ(records(s.dig("bad.example.com", "A")), std::vector<std::string>{"A 0.0.0.0 3600"});
  EXPECT_EQ(records(s.dig("bad.example.com", "AAAA")), std::vector<std::string>{"AAAA :: 3600"});
}

// The service stops answering: lookups fail, the daemon switches to its
// bypass and queries pass; once the service is back, filtering resumes.
TEST_F(KmodTest, ServiceOutageBypassAndBack) {
  DaemonHarness::Options o;
  o.config = "Category=7\nAction=block\nQuery_failed_max=1\nBypass_time=0\n";
  Stack s(svc_, o, {});
  ASSERT_TRUE(s.ready()) << s.why();
  ASSERT_EQ(records(s.dig("bad.example.com", "A")), std::vector<std::string>{"A 0.0.0.0 3600"});

  ASSERT_TRUE(svc_->fault(R"({"reset": true, "count": -1})"));
  for (const char* name : {"outage1.example.org", "outage2.example.org"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(records(s.dig(name, "A")), std::vector<std::string>{"A 192.0.2.55 300"}) << "fail open";
  }
  EXPECT_TRUE(s.daemon().wait_log("Can not access cloud db, bypass dns packet in 0 mins\n"));

  ASSERT_TRUE(svc_->clear_faults());
  EXPECT_EQ(records(s.dig("after.example.org", "A")), std::vector<std::string>{"A 0.0.0.0 3600"});
}

// Without the daemon, a held query is forwarded once its time-out passes.
TEST_F(KmodTest, StoppedDaemonFailsOpenAfterTimeout) {
  DaemonHarness::Options o;
  o.config = "Category=7\nAction=block\n";
  const std::string timeout_ms = std::to_string(300 * kTargetSlowdown);
  Stack s(svc_, o, {"--verdict-timeout-ms", timeout_ms});
  ASSERT_TRUE(s.ready()) << s.why();
  ASSERT_EQ(records(s.dig("bad.example.com", "A")), std::vector<std::string>{"A 0.0.0.0 3600"});
  // Warnings on: the stand-in says when it lets a query go unjudged.
  ASSERT_EQ(s.daemon().control("dbg-lvl warn"), std::vector<std::string>{"kernel module debug_level: warn(2)"});
  s.daemon().process().stop();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    EXPECT_EQ(records(s.dig("bad.example.com", "A", tcp)), std::vector<std::string>{"A 192.0.2.66 300"});
  }
  EXPECT_TRUE(s.kmod().wait_output("no verdict within " + timeout_ms + " ms: forwarded"));
}

// The test plays the daemon: the query records the stand-in writes and its
// answers to each verdict and settings record.
class KmodChannelTest : public KmodTest {
 protected:
  void SetUp() override {
    KmodTest::SetUp();
    if (IsSkipped()) return;
    stack_ = std::make_unique<Stack>(svc_, DaemonHarness::Options{}, kmod_args(), /*with_daemon=*/false);
    ASSERT_TRUE(stack_->ready()) << stack_->why();
    for (auto [fd, ch] :
         {std::pair{&req_, "/proc/dns/dns_req"}, {&resp_, "/proc/dns/dns_resp"}, {&config_, "/proc/dns/config"}}) {
      *fd = ::open(stack_->path(ch).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(*fd, 0) << ch;
    }
  }
  void TearDown() override {
    for (int fd : {req_, resp_, config_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  virtual std::vector<std::string> kmod_args() { return {"--verdict-timeout-ms", "20000"}; }

  // The next query record, or false when none came within `wait`.
  bool next_record(dns_filter_t* rec, Ms wait = Ms(3000)) {
    pollfd p{req_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::read(req_, rec, sizeof *rec) == sizeof *rec;
  }
  void verdict(uint32_t pktid, int detected, int bad, const char* category = "") {
    dns_verdict_t v{};
    v.pktid = pktid;
    v.is_detected = detected;
    v.is_bad = bad;
    std::snprintf(v.category, sizeof v.category, "%s", category);
    ASSERT_EQ(::write(resp_, &v, sizeof v), static_cast<ssize_t>(sizeof v));
  }
  void settings(const char* text) {
    char rec[DNS_FILTER_CONFIG_LEN] = {};
    std::memcpy(rec, text, std::min(std::strlen(text), sizeof rec));
    ASSERT_EQ(::write(config_, rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
  }

  std::unique_ptr<Stack> stack_;
  int req_ = -1, resp_ = -1, config_ = -1;
};

// rcode, answer count and ID of a reply; rcode -1 for no reply at all.
struct Reply {
  int rcode = -1, answers = 0, id = -1;
  bool qr = false;
};
Reply reply_of(const std::vector<uint8_t>& m) {
  Reply r;
  if (m.size() < 12) return r;
  r.id = m[0] << 8 | m[1];
  r.qr = (m[2] & 0x80) != 0;
  r.rcode = m[3] & 0xf;
  r.answers = m[6] << 8 | m[7];
  return r;
}

TEST_F(KmodChannelTest, RecordsVerdictsAndSettings) {
  settings("60 1 1 3");
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    DnsSocket client(stack_->kmod().port(), tcp);
    // A name with a dot inside a label, and its letters' case, as received.
    std::vector<uint8_t> q = wire_query(0x1111, "MiXed.Example.COM", 1);
    q.insert(q.begin() + 12, {3, 'a', '.', 'b'});
    ASSERT_TRUE(client.send(q));
    dns_filter_t rec;
    ASSERT_TRUE(next_record(&rec));
    EXPECT_STREQ(rec.ip_addr, "127.0.0.1");
    EXPECT_EQ(std::vector<unsigned char>(rec.mac, rec.mac + 6), (std::vector<unsigned char>{2, 0, 0, 0, 0, 1}));
    EXPECT_STREQ(rec.fqdn, "a\\.b.MiXed.Example.COM");

    verdict(rec.pktid, 1, 1, "Gambling");
    const std::vector<uint8_t> fake = client.receive();
    const Reply r = reply_of(fake);
    EXPECT_EQ(r.id, 0x1111);
    EXPECT_TRUE(r.qr);
    EXPECT_EQ(r.rcode, 0);
    ASSERT_EQ(r.answers, 1);
    // The question as asked, then 0.0.0.0 with the settings' TTL of 60.
    ASSERT_EQ(fake.size(), q.size() + 16);
    EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), fake.begin() + 12));
    EXPECT_EQ(std::vector<uint8_t>(fake.end() - 10, fake.end()), (std::vector<uint8_t>{0, 0, 0, 60, 0, 4, 0, 0, 0, 0}));

    // A second verdict, and one for an ID never held, change nothing.
    verdict(rec.pktid, 1, 0);
    verdict(rec.pktid + 1000, 1, 1);
    EXPECT_TRUE(client.receive(Ms(300)).empty());
  }

  // Not bad, or bad while the settings say do not block: forwarded.
  struct Case {
    const char* settings;
    int detected, bad;
  };
  for (const Case& c : {Case{"60 1 1 3", 1, 0}, Case{"60 1 1 3", 0, 0}, Case{"60 0 0 3", 1, 1}}) {
    SCOPED_TRACE(std::string(c.settings) + " detected " + std::to_string(c.detected) + " bad " + std::to_string(c.bad));
    settings(c.settings);
    DnsSocket client(stack_->kmod().port(), false);
    ASSERT_TRUE(client.send(wire_query(0x2222, "bad.example.com", 1)));
    dns_filter_t rec;
    ASSERT_TRUE(next_record(&rec));
    verdict(rec.pktid, c.detected, c.bad);
    const std::vector<uint8_t> answer = client.receive();
    ASSERT_EQ(reply_of(answer).id, 0x2222);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()), (std::vector<uint8_t>{192, 0, 2, 66}));
  }
  // A damaged settings record is reported and changes nothing.
  settings("garbage");
  EXPECT_TRUE(stack_->kmod().wait_output("malformed settings record"));
}

TEST_F(KmodChannelTest, MalformedMessagesNeverReachTheDaemon) {
  std::vector<uint8_t> loop = wire_query(0x0303, "", 1);
  loop.insert(loop.begin() + 12, {1, 'a', 0xC0, 12});
  std::vector<uint8_t> bad_label = wire_query(0x0404, "x", 1);
  bad_label[12] = 0x41;
  std::vector<uint8_t> cut = wire_query(0x0505, "abcdef", 1);
  cut.resize(15);
  std::vector<uint8_t> spaces = wire_query(0x0606, std::string(63, ' ') + "." + std::string(63, ' '), 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    bool tcp;
    int rcode;  // -1: no answer
  };
  const Case cases[] = {
      {"short", {1, 2, 3}, false, -1},
      {"a response", wire_query(0x0101, "x.example", 1, 0x8180), false, -1},
      {"two questions", wire_query(0x0202, "x.example", 1, 0x0100, 2), false, 1},
      {"compression loop", loop, false, 1},
      {"compression loop over TCP", loop, true, 1},
      {"label type 0x40", bad_label, false, 1},
      {"truncated name", cut, false, 1},
      {"opcode STATUS", wire_query(0x0707, "x.example", 1, 0x1000), false, 4},
      {"a name too long once escaped", spaces, false, 5},
      {"empty TCP message", {}, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = reply_of(exchange(stack_->kmod().port(), c.tcp, c.msg, Ms(c.rcode < 0 ? 300 : 1500)));
    EXPECT_EQ(r.rcode, c.rcode);
    if (c.rcode >= 0) {
      EXPECT_EQ(r.id, c.msg[0] << 8 | c.msg[1]);
      EXPECT_TRUE(r.qr);
    }
  }
  // Still serving, and the first record the daemon would read is this one.
  DnsSocket client(stack_->kmod().port(), false);
  ASSERT_TRUE(client.send(wire_query(0x0808, "sentinel.example", 1)));
  dns_filter_t rec;
  ASSERT_TRUE(next_record(&rec));
  EXPECT_STREQ(rec.fqdn, "sentinel.example");
  EXPECT_FALSE(next_record(&rec, Ms(100)));
}

class KmodHeldLimitTest : public KmodChannelTest {
 protected:
  std::vector<std::string> kmod_args() override { return {"--verdict-timeout-ms", "20000", "--max-held", "1"}; }
};

// One query held: the next goes upstream at once, unasked.
TEST_F(KmodHeldLimitTest, OverTheLimitForwardedAtOnce) {
  DnsSocket held(stack_->kmod().port(), false);
  ASSERT_TRUE(held.send(wire_query(0x0909, "bad.example.com", 1)));
  dns_filter_t rec;
  ASSERT_TRUE(next_record(&rec));

  EXPECT_EQ(records(stack_->dig("bad.example.com", "A")), std::vector<std::string>{"A 192.0.2.66 300"});
  EXPECT_FALSE(next_record(&rec, Ms(100))) << "the daemon was not asked";

  verdict(rec.pktid, 1, 0);
  EXPECT_EQ(reply_of(held.receive()).id, 0x0909);
}

}  // namespace
