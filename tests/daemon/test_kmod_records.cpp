// The stand-in's small readers of outside text: the daemon's settings
// records, the neighbour table, listen and upstream addresses, and the
// making of the channel FIFOs; and the files it writes: the blocked-query log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "blocked_log.h"
#include "channel.h"
#include "neighbours.h"
#include "net.h"
#include "support/temp_dir.h"

namespace {

std::array<std::byte, DNS_FILTER_CONFIG_LEN> record(const char* text, size_t n) {
  std::array<std::byte, DNS_FILTER_CONFIG_LEN> r{};
  std::memcpy(r.data(), text, std::min(n, r.size()));
  return r;
}

TEST(KmodRecords, SettingsRecords) {
  struct Case {
    const char* text;
    size_t len;  // bytes of text copied into the record (the rest is zero)
    bool ok;
    kmod::KmodSettings expect;
  };
  const Case cases[] = {
      {"3600 0 0 0", 10, true, {3600, 0, 0, 0}},
      {"60 1 1 3", 8, true, {60, 1, 1, 3}},
      {"-5 0 1 9", 8, true, {-5, 0, 1, 3}},  // debug level clamped
      {"60 1 1 -2", 9, true, {60, 1, 1, 0}},
      {"123456789 1 1 2", 15, true, {123456789, 1, 1, 2}},
      {"60 1 1", 6, false, {}},
      {"60 1 1 3 4", 10, false, {}},
      {"60  1 1 3", 9, false, {}},
      {" 60 1 1 3", 9, false, {}},
      {"60 1 1 3x", 9, false, {}},
      {"60 one 1 3", 10, false, {}},
      {"99999999999 1 1", 15, false, {}},   // out of range
      {"1234567890123 12", 16, false, {}},  // no NUL in the record
      {"", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kmod::KmodSettings s{7, 7, 7, 2};
    EXPECT_EQ(kmod::parse_settings(record(c.text, c.len), &s), c.ok);
    const kmod::KmodSettings want = c.ok ? c.expect : kmod::KmodSettings{7, 7, 7, 2};
    EXPECT_EQ(s.fake_ttl, want.fake_ttl);
    EXPECT_EQ(s.logging, want.logging);
    EXPECT_EQ(s.block, want.block);
    EXPECT_EQ(s.debug_level, want.debug_level);
  }
  kmod::KmodSettings s;
  EXPECT_FALSE(kmod::parse_settings(std::as_bytes(std::span<const char>("60 1 1 3", 9)), &s)) << "not 16 bytes";
}

TEST(KmodRecords, NeighbourTable) {
  const char table[] =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.10     0x1         0x2         00:11:22:aa:bb:cc     *        wlan0\n"
      "192.168.1.11     0x1         0x0         00:11:22:aa:bb:cd     *        wlan0\n"  // incomplete
      "192.168.1.12     0x1         0x6         02:00:00:00:00:0C     *        wlan0\n"
      "192.168.1.13     0x1         0x2         00:11:22:aa:bb        *        wlan0\n"  // short MAC
      "192.168.1.14     0x1         0x2         00-11-22-aa-bb-ce     *        wlan0\n"  // wrong separator
      "192.168.1.999    0x1         0x2         00:11:22:aa:bb:cf     *        wlan0\n"  // no address
      "192.168.1.15     0x1         2           00:11:22:aa:bb:d0     *        wlan0\n"  // flags not hex
      "garbage\n"
      "127.0.0.1\t0x1\t0x2\tfe:ed:00:00:be:ef\t*\tlo";  // tabs, no final newline
  const auto entries = kmod::NeighbourTable::parse(table);
  auto ip = [](const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  };
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at(ip("192.168.1.10")), (kmod::Mac{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(entries.at(ip("192.168.1.12")), (kmod::Mac{0x02, 0, 0, 0, 0, 0x0c}));
  EXPECT_EQ(entries.at(ip("127.0.0.1")), (kmod::Mac{0xfe, 0xed, 0, 0, 0xbe, 0xef}));
  // The header line is never an entry, whatever it says.
  EXPECT_TRUE(kmod::NeighbourTable::parse("127.0.0.1 0x1 0x2 fe:ed:00:00:be:ef * lo\n").empty());

  // Looked up through the file; an address it lacks has zeros.
  TempDir dir;
  std::ofstream(dir.file("arp")) << table;
  kmod::NeighbourTable t(dir.file("arp"));
  const auto now = kmod::NeighbourTable::Clock::now();
  EXPECT_EQ(t.lookup(ip("192.168.1.10"), now), (kmod::Mac{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(t.lookup(ip("192.168.1.11"), now), kmod::Mac{});
  kmod::NeighbourTable missing(dir.file("none"));
  EXPECT_EQ(missing.lookup(ip("192.168.1.10"), now), kmod::Mac{});
}

TEST(KmodRecords, Endpoints) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  };
  const Case cases[] = {
      {"127.0.0.1:5353", true, "127.0.0.1:5353"},
      {"[::1]:53", true, "[::1]:53"},
      {"0.0.0.0:65535", true, "0.0.0.0:65535"},
      {"127.0.0.1:0", false, nullptr},
      {"127.0.0.1:65536", false, nullptr},
      {"127.0.0.1:53x", false, nullptr},
      {"127.0.0.1", false, nullptr},
      {"::1:53", false, nullptr},
      {"[::1]53", false, nullptr},
      {"localhost:53", false, nullptr},
      {"[127.0.0.1]:53", false, nullptr},
      {":53", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kmod::Endpoint ep;
    ASSERT_EQ(kmod::parse_endpoint(c.text, &ep), c.ok);
    if (c.ok) {
      EXPECT_EQ(kmod::endpoint_text(ep), c.back);
    }
  }
}

TEST(KmodRecords, ChannelFifos) {
  TempDir dir;
  const std::string fifo = dir.path() + "/proc/dns/dns_req";
  ASSERT_EQ(kmod::make_channel(fifo), 0) << "parent folders made";
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kmod::make_channel(fifo), 0) << "an existing FIFO is used";

  const std::string file = dir.file("plain");
  std::ofstream(file) << "x";
  errno = 0;
  EXPECT_EQ(kmod::make_channel(file), -1);
  EXPECT_EQ(errno, EEXIST);

  // Read-write and non-blocking: open without a peer, reads do not wait.
  kmod::Fd fd = kmod::open_channel(fifo);
  ASSERT_TRUE(fd.valid());
  char buf[8];
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

off_t size_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Made owner-only, appended line by line, and rotated at its cap with one
// older copy kept.
TEST(KmodBlockedLog, ModeAppendAndRotation) {
  TempDir dir;
  const std::string path = dir.path() + "/var/log/blocked.log";
  kmod::BlockedLog log(path);
  auto now = kmod::BlockedLog::Clock::now();
  ASSERT_EQ(log.write("one\n", now), 0) << "parent folders made";
  ASSERT_EQ(log.write("two\n", now), 0);
  EXPECT_EQ(slurp(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0600u);

  // Filled to just below the cap (by someone else, as far as the log can
  // tell): the next line that would pass it starts a new file.
  ASSERT_EQ(::truncate(path.c_str(), kmod::BlockedLog::kMaxBytes - 4), 0);
  now += kmod::BlockedLog::kCheckInterval;
  ASSERT_EQ(log.write("abc\n", now), 0) << "fits exactly";
  EXPECT_EQ(size_of(path), kmod::BlockedLog::kMaxBytes);
  ASSERT_EQ(log.write("four\n", now), 0);
  EXPECT_EQ(slurp(path), "four\n");
  EXPECT_EQ(size_of(path + ".1"), kmod::BlockedLog::kMaxBytes);
  EXPECT_EQ(mode_of(path + ".1"), 0600u);

  // Again: the older copy is replaced, so there are never more than two.
  ASSERT_EQ(::truncate(path.c_str(), kmod::BlockedLog::kMaxBytes), 0);
  now += kmod::BlockedLog::kCheckInterval;
  ASSERT_EQ(log.write("five\n", now), 0);
  EXPECT_EQ(slurp(path), "five\n");
  EXPECT_EQ(size_of(path + ".1"), kmod::BlockedLog::kMaxBytes);

  // Removed or moved away by someone else: begun anew at the next check.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  now += kmod::BlockedLog::kCheckInterval;
  ASSERT_EQ(log.write("six\n", now), 0);
  EXPECT_EQ(slurp(path), "six\n");
}

// A log left readable by others is made owner-only before the next line;
// something other than a plain file of ours at the path is never written
// to, nor waited on.
TEST(KmodBlockedLog, OnlyAPlainFileOfOurs) {
  TempDir dir;
  const auto now = kmod::BlockedLog::Clock::now();
  const std::string open_to_all = dir.file("open.log");
  std::ofstream(open_to_all) << "old\n";
  ASSERT_EQ(::chmod(open_to_all.c_str(), 0644), 0);
  kmod::BlockedLog a(open_to_all);
  ASSERT_EQ(a.write("new\n", now), 0);
  EXPECT_EQ(slurp(open_to_all), "old\nnew\n");
  EXPECT_EQ(mode_of(open_to_all), 0600u);

  const std::string target = dir.file("target");
  std::ofstream(target) << "keep\n";
  const std::string symlink = dir.file("symlink.log");
  ASSERT_EQ(::symlink(target.c_str(), symlink.c_str()), 0);
  const std::string hardlink = dir.file("hardlink.log");
  ASSERT_EQ(::link(target.c_str(), hardlink.c_str()), 0);
  const std::string fifo = dir.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder.log");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {symlink, hardlink, fifo, folder}) {
    SCOPED_TRACE(path);
    kmod::BlockedLog log(path);
    EXPECT_EQ(log.write("line\n", now), -1);
  }
  EXPECT_EQ(slurp(target), "keep\n");
}

}  // namespace
