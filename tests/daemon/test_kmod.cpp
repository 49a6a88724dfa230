// dns_filter_kmod end to end on loopback: dig asks the stand-in, dnsmasq is
// the upstream resolver with local data, and either dns_filterd (with the
// loopback classification service) or the test itself sits on the other end
// of the channel FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clients.h"
#include "dns_packet.h"
#include "forwarder.h"
#include "net.h"
#include "support/daemon_harness.h"
#include "support/kmod_stack.h"
#include "support/service_suite.h"
#include "support/target_program.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "upstream.h"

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
  // Stops the stand-in and starts a new one on the same root and channels.
  bool restart_kmod(const std::vector<std::string>& kmod_args) {
    kmod_.reset();
    kmod_ = std::make_unique<KmodProcess>(daemon_.path(""), upstream_.port(), kmod_args);
    return kmod_->ready();
  }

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
  o.black_list = "black.example.net\nproceed.example.com\nTrAcKeR.example\n";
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
  // A name in mixed case, as resolvers that randomize case send it: the
  // answer's question is the query's byte for byte, blocked or forwarded.
  for (bool tcp : {false, true}) {
    for (const auto& [name, address] :
         {std::pair<const char*, std::vector<uint8_t>>{"TrAcKeR.example", {192, 0, 2, 250}},
          {"AlLoWeD.example.com", {192, 0, 2, 1}}}) {
      SCOPED_TRACE(std::string(name) + (tcp ? " over TCP" : " over UDP"));
      const std::vector<uint8_t> q = wire_query(0x5150, name, 1);
      const std::vector<uint8_t> a = exchange(s.kmod().port(), tcp, q);
      ASSERT_GE(a.size(), q.size() + 4);
      EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), a.begin() + 12));
      EXPECT_EQ(std::vector<uint8_t>(a.end() - 4, a.end()), address);
    }
  }
  // The daemon saw every name as the client asked it, and the stand-in logged
  // each block (three of bad.example.com and two of the black list, twice).
  EXPECT_TRUE(s.daemon().wait_log("FQDN: allowed.example.com\n"));
  const std::string log = read_text(s.path("/var/log/dns_filter_kmod.log"));
  struct stat st;
  ASSERT_EQ(::stat(s.path("/var/log/dns_filter_kmod.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it names clients: owner only";
  size_t lines = 0;
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 10u) << log;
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
    peer_ = std::make_unique<ChannelPeer>(stack_->path(""));
    ASSERT_TRUE(peer_->valid());
  }
  virtual std::vector<std::string> kmod_args() { return {"--verdict-timeout-ms", "20000"}; }

  bool next_record(dns_filter_t* rec, Ms wait = Ms(3000)) { return peer_->next_record(rec, wait); }
  void verdict(uint32_t pktid, int detected, int bad, const char* category = "") {
    ASSERT_TRUE(peer_->verdict(pktid, detected, bad, category));
  }
  void settings(const char* text) { ASSERT_TRUE(peer_->settings(text)); }

  std::unique_ptr<Stack> stack_;
  std::unique_ptr<ChannelPeer> peer_;
};

// A query of exactly `size` bytes: padded with an EDNS padding option.
std::vector<uint8_t> padded_query(uint16_t id, std::string_view name, size_t size) {
  std::vector<uint8_t> m = wire_query(id, name, 1);
  m[11] = 1;  // one additional record
  const size_t pad = size - m.size() - 15;
  m.insert(m.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, static_cast<uint8_t>((pad + 4) >> 8),
                     static_cast<uint8_t>(pad + 4), 0, 12, static_cast<uint8_t>(pad >> 8), static_cast<uint8_t>(pad)});
  m.resize(size);
  return m;
}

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

// The daemon sends its settings at its own start and on a reload only: a
// stand-in restarted under it goes on with the settings it was last sent,
// not with its defaults (which block nothing).
TEST_F(KmodChannelTest, RestartedStandInKeepsTheLastSettings) {
  settings("60 1 1 0");
  const std::string kept = stack_->path("/var/run/dns_filter_kmod.settings");
  for (int i = 0; i < 300 && !std::filesystem::exists(kept); ++i) std::this_thread::sleep_for(Ms(10));
  ASSERT_TRUE(std::filesystem::exists(kept));
  ASSERT_TRUE(stack_->restart_kmod(kmod_args()));
  EXPECT_TRUE(stack_->kmod().wait_output("settings kept from the last run: fake_ttl 60, logging 1, block 1"));

  DnsSocket client(stack_->kmod().port(), false);
  ASSERT_TRUE(client.send(wire_query(0x3333, "bad.example.com", 1)));
  dns_filter_t rec;
  ASSERT_TRUE(next_record(&rec));
  verdict(rec.pktid, 1, 1, "Gambling");
  const std::vector<uint8_t> fake = client.receive();
  ASSERT_EQ(reply_of(fake).id, 0x3333);
  ASSERT_EQ(reply_of(fake).answers, 1);
  ASSERT_GE(fake.size(), 10u);
  EXPECT_EQ(std::vector<uint8_t>(fake.end() - 10, fake.end()), (std::vector<uint8_t>{0, 0, 0, 60, 0, 4, 0, 0, 0, 0}))
      << "blocked, with the kept TTL";

  // A damaged kept record leaves the defaults, and says so.
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << "garbage";
  ASSERT_TRUE(stack_->restart_kmod(kmod_args()));
  EXPECT_TRUE(stack_->kmod().wait_output("are not usable, the defaults apply"));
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
      {"one byte over the longest query", padded_query(0x0909, "x.example", kmod::DNS_MAX_QUERY + 1), false, 1},
      {"the same over TCP", padded_query(0x0A0A, "x.example", kmod::DNS_MAX_QUERY + 1), true, 1},
      {"60000 bytes over TCP", padded_query(0x0B0B, "x.example", 60000), true, 1},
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
  // Still serving, and the first record the daemon would read is this one,
  // of the longest query taken.
  DnsSocket client(stack_->kmod().port(), false);
  ASSERT_TRUE(client.send(padded_query(0x0808, "sentinel.example", kmod::DNS_MAX_QUERY)));
  dns_filter_t rec;
  ASSERT_TRUE(next_record(&rec));
  EXPECT_STREQ(rec.fqdn, "sentinel.example");
  EXPECT_FALSE(next_record(&rec, Ms(100)));

  // Over TCP the rest of an over-long message is read past, not held: the
  // connection goes on with the next query.
  DnsSocket tcp(stack_->kmod().port(), true);
  ASSERT_TRUE(tcp.send(padded_query(0x0C0C, "x.example", 65535)));
  ASSERT_TRUE(tcp.send(wire_query(0x0D0D, "next.example", 1)));
  EXPECT_EQ(reply_of(tcp.receive()).rcode, 1);
  ASSERT_TRUE(next_record(&rec));
  EXPECT_STREQ(rec.fqdn, "next.example");
}

// The daemon stops reading: the channel fills, then the backlog of records;
// a query beyond both is forwarded at once, unasked, and counted.
TEST_F(KmodChannelTest, FullBacklogForwardsAtOnce) {
  settings("60 0 1 2");
  // The channel's own room, made small (it holds whole records only).
  ASSERT_GT(::fcntl(peer_->query_fd(), F_SETPIPE_SZ, 4096), 0);
  const size_t room = static_cast<size_t>(::fcntl(peer_->query_fd(), F_GETPIPE_SZ)) / sizeof(dns_filter_t);
  const size_t queued = room + kmod::KMOD_MAX_BACKLOG;
  const size_t extra = 20;
  // Over TCP, which loses nothing, on connections of 50 queries each.
  std::vector<std::unique_ptr<DnsSocket>> conns;
  for (size_t sent = 0; sent < queued + extra; ++sent) {
    if (sent % 50 == 0) conns.push_back(std::make_unique<DnsSocket>(stack_->kmod().port(), true));
    ASSERT_TRUE(conns.back()->send(wire_query(static_cast<uint16_t>(sent), "bad.example.com", 1)));
  }
  // The ones beyond are answered by the upstream at once; the others wait.
  size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answered < extra && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : conns) answered += c->receive(Ms(10)).empty() ? 0 : 1;
  }
  EXPECT_EQ(answered, extra);
  for (auto& c : conns) EXPECT_TRUE(c->receive(Ms(50)).empty());
  // Every other query's record reaches the daemon once it reads again.
  size_t records = 0;
  dns_filter_t rec;
  while (next_record(&rec, Ms(500))) ++records;
  EXPECT_EQ(records, queued);
  EXPECT_TRUE(stack_->kmod().wait_output("query records wait for the daemon: bad.example.com forwarded unasked"));
  stack_->kmod().process().stop();
  EXPECT_NE(stack_->kmod().output().find(", 20 over the record backlog,"), std::string::npos)
      << stack_->kmod().output();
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

// The stand-in alone: the test plays the client, the daemon (through the
// channel FIFOs) and the upstream resolver.
class KmodAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(upstream_.port(), 0);
    kmod_ = std::make_unique<KmodProcess>(root_.path(), upstream_.port(), kmod_args());
    ASSERT_TRUE(kmod_->ready()) << kmod_->output();
    peer_ = std::make_unique<ChannelPeer>(root_.path());
    ASSERT_TRUE(peer_->valid());
  }
  virtual std::vector<std::string> kmod_args() { return {"--verdict-timeout-ms", "20000"}; }

  // q from the client, passed by the daemon: what reached the upstream.
  void pass_to_upstream(DnsSocket& client, const std::vector<uint8_t>& q, ScriptedUpstream::Query* up) {
    ASSERT_TRUE(client.send(q));
    dns_filter_t rec;
    ASSERT_TRUE(peer_->next_record(&rec));
    ASSERT_TRUE(peer_->verdict(rec.pktid, 1, 0));
    ASSERT_TRUE(upstream_.receive(up));
  }

  TempDir root_;
  ScriptedUpstream upstream_;
  std::unique_ptr<KmodProcess> kmod_;
  std::unique_ptr<ChannelPeer> peer_;
};

// Forged answers: only the upstream's own answer to the question asked, on
// the port the query left from, under our ID, is relayed, and with the
// client's spelling of the question.
TEST_F(KmodAloneTest, OnlyTheMatchingAnswerIsRelayed) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP client" : "UDP client");
    DnsSocket client(kmod_->port(), tcp);
    const std::vector<uint8_t> q = wire_query(0x4242, "TrAcKeR.Example", 1);
    ScriptedUpstream::Query up;
    ASSERT_NO_FATAL_FAILURE(pass_to_upstream(client, q, &up));
    ASSERT_EQ(up.msg.size(), q.size());
    EXPECT_TRUE(std::equal(q.begin() + 2, q.end(), up.msg.begin() + 2)) << "the query as the client wrote it";

    // Each forgery carries the address 6.6.6.6; only the real answer 192.0.2.7.
    const std::vector<uint8_t> forged = wire_answer(up.msg, {6, 6, 6, 6});
    auto with = [&](size_t at, std::vector<uint8_t> bytes) {
      std::vector<uint8_t> m = forged;
      std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<long>(at));
      return m;
    };
    const size_t qtype_at = q.size() - 4;
    std::vector<uint8_t> no_question = {up.msg[0], up.msg[1], 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0};
    no_question.insert(no_question.end(), q.begin() + 12, q.end() - 4);  // the name, as the answer's owner
    no_question.insert(no_question.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 6, 6, 6, 6});
    std::vector<uint8_t> two_questions = forged;
    two_questions[5] = 2;
    two_questions.insert(two_questions.begin() + static_cast<long>(q.size()), q.begin() + 12, q.end());
    const uint16_t other_id = static_cast<uint16_t>((up.msg[0] << 8 | up.msg[1]) ^ 0x0101);
    struct Forgery {
      const char* what;
      std::vector<uint8_t> msg;
      const char* from;  // nullptr: the upstream's own address and port
      int port;
    };
    const Forgery forgeries[] = {
        {"from another port", forged, "127.0.0.1", 0},
        {"from another address", forged, "127.0.0.2", upstream_.port()},
        {"another ID", with(0, {static_cast<uint8_t>(other_id >> 8), static_cast<uint8_t>(other_id)}), nullptr, 0},
        {"another name", with(13, {'X'}), nullptr, 0},
        {"another type", with(qtype_at, {0, 28}), nullptr, 0},
        {"another class", with(qtype_at + 2, {0, 3}), nullptr, 0},
        {"no question", no_question, nullptr, 0},
        {"two questions", two_questions, nullptr, 0},
        {"a query, not an answer", with(2, {0x01, 0x00}), nullptr, 0},
    };
    for (const auto& f : forgeries) {
      SCOPED_TRACE(f.what);
      ASSERT_TRUE(f.from == nullptr ? upstream_.answer(up, f.msg)
                                    : ScriptedUpstream::answer_from(f.from, f.port, up, f.msg));
    }
    // The real answer, with the name in lower case as some servers write it.
    std::vector<uint8_t> real = wire_answer(up.msg);
    for (size_t i = 12; i < q.size() - 4; ++i) real[i] = static_cast<uint8_t>(std::tolower(real[i]));
    ASSERT_TRUE(upstream_.answer(up, real));

    const std::vector<uint8_t> got = client.receive();
    ASSERT_EQ(got.size(), real.size());
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 4, got.end()), (std::vector<uint8_t>{192, 0, 2, 7}));
    EXPECT_EQ(got[0] << 8 | got[1], 0x4242);
    EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), got.begin() + 12)) << "the question as the client wrote it";
    EXPECT_TRUE(client.receive(Ms(300)).empty()) << "one answer only";
  }
}

// Upstream queries leave from many ports, not from one socket for all.
TEST_F(KmodAloneTest, UpstreamQueriesUseManyPorts) {
  std::set<int> ports;
  DnsSocket client(kmod_->port(), false);
  for (int i = 0; i < 12; ++i) {
    ScriptedUpstream::Query up;
    ASSERT_NO_FATAL_FAILURE(pass_to_upstream(client, wire_query(0x0100, "q" + std::to_string(i) + ".example", 1), &up));
    ports.insert(up.from_port());
    ASSERT_TRUE(upstream_.answer(up, wire_answer(up.msg)));
    ASSERT_EQ(reply_of(client.receive()).id, 0x0100);
  }
  // Spread at random over several sockets: all twelve on one port would
  // happen about once in 10^10 runs.
  EXPECT_GE(ports.size(), 2u);
}

// One source cannot take every TCP connection: beyond its share a new
// connection is closed at once, while another source is still served.
TEST_F(KmodAloneTest, TcpConnectionsPerSource) {
  std::vector<std::unique_ptr<DnsSocket>> mine;
  for (uint32_t i = 0; i < kmod::Clients::kMaxConnectionsPerSource; ++i) {
    mine.push_back(std::make_unique<DnsSocket>(kmod_->port(), true));
    ASSERT_TRUE(mine.back()->valid());
  }
  DnsSocket one_more(kmod_->port(), true);
  EXPECT_TRUE(one_more.closed_by_peer(Ms(3000)));
  for (size_t i = 0; i < mine.size(); ++i) EXPECT_FALSE(mine[i]->closed_by_peer(Ms(0))) << i;

  // Another host (as far as the stand-in can tell) gets in, and is served.
  DnsSocket other(kmod_->port(), true, "127.0.0.2");
  ASSERT_TRUE(other.send(wire_query(0x0E0E, "other.example", 1)));
  dns_filter_t rec;
  ASSERT_TRUE(peer_->next_record(&rec));
  EXPECT_STREQ(rec.ip_addr, "127.0.0.2");

  // A connection that ends gives its place back.
  mine.pop_back();
  bool again = false;
  for (int i = 0; i < 20 && !again; ++i) {
    DnsSocket c(kmod_->port(), true);
    again = !c.closed_by_peer(Ms(100));
  }
  EXPECT_TRUE(again);
}

// The upstream part of the stand-in in process, against a scripted upstream:
// its answers and failures counted, its clock standing still unless the test
// moves it.
class KmodUpstream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(up.open(start), 0); }

  // Hands q, a query in wire form, to the upstream at `now`.
  void forward(const std::vector<uint8_t>& q, kmod::Clock::time_point now) {
    const auto msg = std::as_bytes(std::span<const uint8_t>(q));
    kmod::DnsQuestion parsed;
    ASSERT_EQ(kmod::parse_query(msg, &parsed), kmod::DnsParse::ok);
    up.forward(kmod::Origin{}, msg, parsed, now);
  }
  // Handles the sockets' events at `now` until `want` answers are in; false
  // when nothing happens for 3 s.
  bool answers_reach(size_t want, kmod::Clock::time_point now) {
    while (answers < want) {
      epoll_event ev[8];
      const int n = epoll.wait(ev, 3000);
      if (n <= 0) return false;
      for (int i = 0; i < n; ++i) {
        up.on_event(kmod::tag_source(ev[i].data.u64), kmod::tag_id(ev[i].data.u64), ev[i].events, now);
      }
    }
    return true;
  }

  static kmod::Endpoint endpoint_of(int port) {
    kmod::Endpoint ep;
    EXPECT_TRUE(kmod::parse_endpoint("127.0.0.1:" + std::to_string(port), &ep));
    return ep;
  }

  ScriptedUpstream server;
  kmod::Epoll epoll;
  size_t answers = 0, failures = 0;
  kmod::Upstream up{epoll, endpoint_of(server.port()), std::chrono::seconds(3),
                    [this](const kmod::Origin&, std::span<std::byte>, kmod::Clock::time_point) { ++answers; },
                    [this](const kmod::Origin&, const kmod::DnsQuestion&, kmod::Clock::time_point) { ++failures; }};
  const kmod::Clock::time_point start = kmod::Clock::now();
};

// The pool of upstream sockets: worn sockets are replaced (new ports) and
// closed once their answers are in, so their number stays put.
TEST_F(KmodUpstream, SocketsAreReplacedAndClosed) {
  EXPECT_EQ(up.sockets(), kmod::Upstream::kActiveSockets);

  // One query through: forwarded, answered, relayed. The port it left from.
  auto one = [&](kmod::Clock::time_point now, bool answer) {
    forward(wire_query(0x0100, "pool.example", 1), now);
    ScriptedUpstream::Query got;
    if (!server.receive(&got)) return -1;
    if (answer) {
      EXPECT_TRUE(server.answer(got, wire_answer(got.msg)));
      if (!answers_reach(answers + 1, now)) return -1;
    }
    return got.from_port();
  };
  std::set<int> ports;
  const size_t n = kmod::Upstream::kActiveSockets * kmod::Upstream::kQueriesPerSocket * 3;
  for (size_t i = 0; i < n; ++i) {
    const int port = one(start, true);
    ASSERT_GT(port, 0) << "query " << i;
    ports.insert(port);
  }
  EXPECT_EQ(answers, n);
  // Worn out by use: three times as many sockets as at once, give or take
  // the ones not yet worn (and a port the kernel happened to pick twice).
  EXPECT_GE(ports.size(), 2 * kmod::Upstream::kActiveSockets);
  EXPECT_EQ(up.sockets(), kmod::Upstream::kActiveSockets) << "the worn ones closed";

  // Worn out by age: the next query leaves from a new port.
  const auto later = start + kmod::Upstream::kSocketLifetime;
  const int port = one(later, false);
  EXPECT_EQ(ports.count(port), 0u);
  // Its socket, worn out meanwhile, waits for its answer until the time-out;
  // then every retired socket is closed.
  for (size_t i = 0; i < 4 * kmod::Upstream::kActiveSockets; ++i)
    ASSERT_GT(one(later + std::chrono::seconds(2), true), 0);
  EXPECT_EQ(up.in_flight(), 1u);
  up.expire(later + std::chrono::seconds(3));
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(up.in_flight(), 0u);
  EXPECT_EQ(up.sockets(), kmod::Upstream::kActiveSockets);
}

// Only so many queries are out at the upstream at once, so that a burst of
// released queries cannot overflow the upstream's receive buffer; the rest
// wait in order, go out as answers come in, and fail at their own deadline
// (a time-out after they came) whether sent or not. The waiting room has a
// count and a byte bound.
TEST_F(KmodUpstream, WindowHoldsTheRestUntilAnswersComeIn) {
  auto received = [&](std::vector<ScriptedUpstream::Query>* got) {
    ScriptedUpstream::Query q;
    while (server.receive(&q, Ms(200))) got->push_back(q);
  };
  const size_t window = kmod::Upstream::kMaxUdpInFlight;

  for (size_t i = 0; i < window + 72; ++i) forward(wire_query(0x0100, "w" + std::to_string(i) + ".example", 1), start);
  std::vector<ScriptedUpstream::Query> out;
  received(&out);
  EXPECT_EQ(out.size(), window);
  EXPECT_EQ(up.in_flight(), window);
  EXPECT_EQ(up.waiting(), 72u);

  // Ten answers: ten more go out, the oldest waiting first.
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(server.answer(out[i], wire_answer(out[i].msg)));
  ASSERT_TRUE(answers_reach(10, start + std::chrono::seconds(1)));
  std::vector<ScriptedUpstream::Query> more;
  received(&more);
  ASSERT_EQ(more.size(), 10u);
  kmod::DnsQuestion first;
  ASSERT_EQ(kmod::parse_query(std::as_bytes(std::span<const uint8_t>(more[0].msg)), &first), kmod::DnsParse::ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.name.wire.data()) + 1, first.name.wire[0]),
            "w" + std::to_string(window));
  EXPECT_EQ(up.waiting(), 62u);

  // The deadline is the one each query came with, not when it went out.
  EXPECT_EQ(up.next_deadline(), start + std::chrono::seconds(3));
  up.expire(start + std::chrono::seconds(3));
  EXPECT_EQ(failures, window + 62);
  EXPECT_EQ(up.in_flight(), 0u);
  EXPECT_EQ(up.waiting(), 0u);

  // The bounds of the waiting room: beyond either, a query fails at once.
  struct Case {
    const char* what;
    size_t padding;  // bytes of an EDNS padding option in each query
    size_t fit;      // queries taken (out and waiting) before the first failure
  };
  const std::vector<uint8_t> plain = wire_query(0x0100, "bound.example", 1);
  const size_t big = kmod::DNS_MAX_QUERY - plain.size() - 11 - 4;
  const Case cases[] = {
      {"count", 0, kmod::Upstream::kMaxUdpPending},
      {"bytes", big, window + kmod::Upstream::kMaxWaitingBytes / kmod::DNS_MAX_QUERY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> q = plain;
    if (c.padding > 0) {
      q[11] = 1;  // one additional record: OPT with a padding option
      const size_t rdlen = 4 + c.padding;
      q.insert(q.end(),
               {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen), 0, 12,
                static_cast<uint8_t>(c.padding >> 8), static_cast<uint8_t>(c.padding)});
      q.resize(q.size() + c.padding);
      ASSERT_EQ(q.size(), kmod::DNS_MAX_QUERY);
    }
    const auto t = start + std::chrono::seconds(10);
    failures = 0;
    size_t taken = 0;
    while (failures == 0 && taken <= kmod::Upstream::kMaxUdpPending) {
      forward(q, t);
      if (failures == 0) ++taken;
    }
    EXPECT_EQ(taken, c.fit);
    up.expire(t + std::chrono::seconds(3));
    EXPECT_EQ(up.in_flight() + up.waiting(), 0u);
    received(&out);
  }
}

// Queries wait in the listening socket's buffer while the loop is busy: it
// is as large as the system lets us make it (forced when we may), not the
// small default that drops a burst.
TEST(KmodNet, ListeningUdpSocketGetsALargeReceiveBuffer) {
  kmod::Endpoint ep;
  ASSERT_TRUE(kmod::parse_endpoint("127.0.0.1:1", &ep));
  reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = 0;  // any free port
  const auto fd = kmod::bound_socket(ep, SOCK_DGRAM);
  ASSERT_TRUE(fd.valid());
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  // The kernel reports twice what was set (its bookkeeping included).
  const long want = geteuid() == 0 ? 2L * (4 << 20) : std::min(2L * (4 << 20), 2 * rmem_max);
  EXPECT_GE(got, want);
}

}  // namespace
