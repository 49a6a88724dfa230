// dns_filterd --check: a table of broken roots and what the check reports
// for each, and a good root that passes without touching anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// These are paths as the daemon sees them; each test writes them under its own temporary root and
// points the check there with --root, so kConfig lands at <root>/tmp/dns_filter.conf.
constexpr char kConfig[] = "/tmp/dns_filter.conf";
constexpr char kWhite[] = "/tmp/dns_filter_wht_list.conf";
constexpr char kBlack[] = "/tmp/dns_filter_blk_list.conf";
constexpr char kCredentials[] = "/var/kestrin/credentials";
constexpr char kSettings[] = "/etc/kestrin/dns_filterd.conf";
constexpr char kCa[] = "/etc/kestrin/cert/cacert.pem";
// A self-signed CA certificate (valid until 2126): the check loads it, and
// nothing connects.
constexpr char kCaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBnjCCAUWgAwIBAgIUEPYuVoFM9PYSw8E68T1MU8y7b/0wCgYIKoZIzj0EAwIw\n"
    "JDEiMCAGA1UEAwwZZG5zX2ZpbHRlcmQgY2hlY2sgdGVzdCBDQTAgFw0yNjEyMTMw\n"
    "NzEzNDNaGA8yMTI2MTExOTA3MTM0M1owJDEiMCAGA1UEAwwZZG5zX2ZpbHRlcmQg\n"
    "Y2hlY2sgdGVzdCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABAmpe/3//m2r\n"
    "z41yLEEWfO3CcAOZDuJSmZQnjyZeyPdQ2E4v1LBOD6iDEMHopUH2ZzRM/IIZ35CV\n"
    "0P04WIOWbDGjUzBRMB0GA1UdDgQWBBQU69i/0FOGQYLCG28pLpu1hbqQijAfBgNV\n"
    "HSMEGDAWgBQU69i/0FOGQYLCG28pLpu1hbqQijAPBgNVHRMBAf8EBTADAQH/MAoG\n"
    "CCqGSM49BAMCA0cAMEQCIGPMyseNcuRNH13I5Blwargj2HYXD0vv/QvUb8mfLuFF\n"
    "AiBK5tGvr+ywxfVYnh0jHO74nnqXlEIY55GQBHXg9x92Hw==\n"
    "-----END CERTIFICATE-----\n";

// What a deployment holds when all is well.
std::map<std::string, std::string> good_files() {
  return {
      {kConfig, "Category=7,12\nCategory_risk=40\nAction=block\nWhitelist_profile=1\nBlacklist_profile=1\n"},
      {kWhite, "white.example.com\n*.cdn.example\n"},
      {kBlack, "black.example.com\n"},
      {kCredentials, "oem-1\ndevice-1\nunit-1\n"},
      {kSettings, "Server=localhost\nServer_port=8443\n"},
      {kCa, kCaPem},
  };
}

// A file that cannot be opened yields an empty string, so a child that wrote nothing makes the
// later find checks fail instead of the test stopping.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// status keeps -1 when the child never started, a value no case expects (each expects 0 or 1).
struct Checked {
  int status = -1;
  std::string out;
};

// Writes the files under a fresh root, lets `tweak` spoil it, runs the check.
Checked check(const TempDir& root, const std::map<std::string, std::string>& files,
              const std::function<void(const std::string&)>& tweak = nullptr) {
  // Directories are created first because the root starts empty. Each file is truncated and then
  // set to 0644, so its mode does not depend on the umask; a case that needs another mode or file
  // type changes it afterwards in tweak.
  for (const auto& [abs, text] : files) {
    fs::create_directories(fs::path(root.path() + abs).parent_path());
    std::ofstream(root.path() + abs, std::ios::binary | std::ios::trunc) << text;
    ::chmod((root.path() + abs).c_str(), 0644);
  }
  // tweak runs once every file exists, so it can rename, chmod or chown them. A case that wants a
  // folder or FIFO in a file's place drops that entry in edit and creates the node here.
  if (tweak) tweak(root.path());
  Checked c;
  // The child's output is written to check.out inside the root, so each run has its own output
  // file.
  const std::string out = root.file("check.out");
  // DNSF_BIN_DIR is a string literal joined to "/dns_filterd" at compile time.
  ChildProcess child({DNSF_BIN_DIR "/dns_filterd", "--check", "--root", root.path()}, out);
  c.status = child.started() ? child.wait() : -1;
  c.out = read_all(out);
  return c;
}

TEST(DaemonCheck, AGoodRootPassesAndNothingIsTouched) {
  TempDir root;
  const Checked c = check(root, good_files());
  EXPECT_EQ(c.status, 0) << c.out;
  // Each expected line is searched with its trailing newline, so a line that merely starts with
  // the expected text does not count.
  for (const std::string& line : {
           "deployment settings " + root.path() + kSettings + ": server localhost:8443, no proxy",
           "credentials " + root.path() + kCredentials + ": OEM ID, device ID and unit ID present",
           "CA bundle " + root.path() + kCa + ": loads",
           "configuration " + root.path() + kConfig + ": 5 lines applied",
           "white list " + root.path() + kWhite + ": 2 entries loaded",
           "black list " + root.path() + kBlack + ": 1 entries loaded",
           std::string("0 problems, 0 warnings"),
       }) {
    EXPECT_NE(c.out.find(line + "\n"), std::string::npos) << line << "\nin:\n" << c.out;
  }
  // A check starts nothing and writes nothing: no crontab, no debug file,
  // no control socket, no channel files.
  for (const char* abs : {"/var/kestrin/crontab", "/tmp/dns_filter.log", "/tmp/dns_filterd_tool.sock", "/proc"}) {
    EXPECT_FALSE(fs::exists(root.path() + abs)) << abs;
  }
}

TEST(DaemonCheck, BrokenRootsAndWhatIsReported) {
  struct Case {
    const char* what;
    std::function<void(std::map<std::string, std::string>&)> edit;  // on the files
    std::function<void(const std::string&)> tweak;                  // on the root, after writing
    int status;
    std::string expect;  // a line of the output ("@" stands for the root)
  };
  // set, drop and config_with each return an edit closure. These capture only pointers, which
  // point at the constexpr paths or at string literals that live for the whole run.
  auto set = [](const char* abs, const char* text) {
    return [abs, text](std::map<std::string, std::string>& f) { f[abs] = text; };
  };
  auto drop = [](const char* abs) { return [abs](std::map<std::string, std::string>& f) { f.erase(abs); }; };
  auto config_with = [](const char* more) {
    return [more](std::map<std::string, std::string>& f) { f[kConfig] += more; };
  };
  // Status 1 means at least one problem; status 0 cases carry only warnings or plain report lines,
  // and the check still passes.
  const Case cases[] = {
      {"no configuration", drop(kConfig), nullptr, 1, "problem: configuration @/tmp/dns_filter.conf is missing"},
      {"configuration is a link",
       nullptr,
       [](const std::string& r) {
         // The link points at a regular file that exists, so the only thing wrong is the link
         // itself.
         fs::rename(r + kConfig, r + "/tmp/real.conf");
         fs::create_symlink(r + "/tmp/real.conf", r + kConfig);
       },
       1, "problem: configuration @/tmp/dns_filter.conf is a symbolic link, which the daemon does not follow"},
      {"configuration is a folder", drop(kConfig), [](const std::string& r) { fs::create_directory(r + kConfig); }, 1,
       "problem: configuration @/tmp/dns_filter.conf is not a regular file"},
      {"configuration writable by all", nullptr, [](const std::string& r) { ::chmod((r + kConfig).c_str(), 0666); },
       1, "problem: configuration @/tmp/dns_filter.conf is unsafe: writable by others (mode 0666)"},
      // An empty line stops a load as surely as a broken one.
      {"an empty line", config_with("\n"), nullptr, 1, "problem: configuration line 6: Can not get setting's name"},
      {"a value missing", config_with("Category_risk=\n"), nullptr, 1, "problem: configuration line 6: Can not get Category_risk's value"},
      {"a bad flush time", config_with("Flush_proceed_time=noon\n"), nullptr, 1,
       "problem: configuration line 6: Get Flush_proceed_time's hour/min failed"},
      {"no credentials", drop(kCredentials), nullptr, 1, "problem: credentials @/var/kestrin/credentials is missing"},
      {"credentials without the unit ID", set(kCredentials, "oem-1\ndevice-1\n"), nullptr, 1,
       "problem: Credentials missing Unit ID"},
      {"no CA bundle", drop(kCa), nullptr, 1, "problem: CA bundle @/etc/kestrin/cert/cacert.pem is missing"},
      {"a CA bundle without a certificate", set(kCa, "not a certificate\n"), nullptr, 1,
       "problem: CA bundle @/etc/kestrin/cert/cacert.pem holds no certificate that can be loaded"},
      {"a list that is a FIFO", drop(kWhite), [](const std::string& r) { ::mkfifo((r + kWhite).c_str(), 0600); }, 1,
       "problem: white list @/tmp/dns_filter_wht_list.conf is not a regular file"},
      // Accepted by a start, but worth a word.
      {"an unknown key", config_with("Categroy=7\n"), nullptr, 0,
       "warning: configuration line 6: unknown key Categroy (ignored)"},
      {"a time-to-live clamped", config_with("Fake_dns_response_ttl=99999999\n"), nullptr, 0,
       "warning: configuration line 6: Fake_dns_response_ttl 99999999 is out of 0..604800, use 604800"},
      {"a flush time out of range", config_with("Flush_proceed_time=25:00\n"), nullptr, 0,
       "warning: configuration line 6: Flush_proceed_time 25:0 is out of 0..23:0..59, keep 0:0"},
      {"a negative cache size", config_with("Cloud_cache_size=-1\n"), nullptr, 0,
       "warning: configuration line 6: Cloud_cache_size -1 is negative, keep 2"},
      {"a category out of range", set(kConfig, "Category=7,300\nWhitelist_profile=1\nBlacklist_profile=1\n"), nullptr,
       0, "warning: configuration line 1: The input value must be 1 <= x <= 200 and format is 1,20,109,..."},
      {"an entry that never matches", set(kBlack, "black.example.com\nbad!name.example\n"), nullptr, 0,
       "warning: black list domain bad!name.example holds a character no host name has, it never matches"},
      {"a bad port in the settings", set(kSettings, "Server_port=99999\n"), nullptr, 0,
       "warning: /etc/kestrin/dns_filterd.conf: bad value (99999) for Server_port, keep 443"},
      {"an unknown setting", set(kSettings, "Sever=x\n"), nullptr, 0,
       "warning: /etc/kestrin/dns_filterd.conf: unknown setting (Sever)"},
      {"lists not named in the configuration", set(kConfig, "Category=7\n"), nullptr, 0,
       "white list @/tmp/dns_filter_wht_list.conf: not loaded (the configuration has no Whitelist_profile line)"},
      {"a list file missing", drop(kBlack), nullptr, 0,
       "black list @/tmp/dns_filter_blk_list.conf: 0 entries loaded (no file: the list is empty)"},
      {"no settings file", drop(kSettings), nullptr, 0,
       "deployment settings @/etc/kestrin/dns_filterd.conf: missing, the defaults apply"},
  };
  // Every case gets a fresh TempDir and a fresh copy of good_files(), so no case sees files left
  // behind by another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    auto files = good_files();
    if (c.edit) c.edit(files);
    const Checked got = check(root, files, c.tweak);
    std::string expect = c.expect;
    // Only the first '@' is replaced, e.g. "@/tmp/dns_filter.conf" becomes root +
    // "/tmp/dns_filter.conf". Expected lines without '@', such as the settings warnings, must
    // appear with the bare absolute path.
    if (const size_t at = expect.find('@'); at != std::string::npos) expect.replace(at, 1, root.path());
    EXPECT_EQ(got.status, c.status) << got.out;
    EXPECT_NE(got.out.find(expect + "\n"), std::string::npos) << expect << "\nin:\n" << got.out;
    // A warning-only case must still report zero problems. The leading newline anchors the count
    // at the start of a line, so "10 problems" does not match.
    if (c.status == 0) {
      EXPECT_NE(got.out.find("\n0 problems"), std::string::npos) << got.out;
    }
  }
}

TEST(DaemonCheck, FilesOthersMayChangeAreUnsafe) {
  // Giving a file to another owner needs root, so other users skip this test instead of failing
  // it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir root;
  const Checked c = check(root, good_files(), [](const std::string& r) {
    // The black list is given to an owner that is neither root nor the daemon's user; the expected
    // message names that uid.
    ASSERT_EQ(::chown((r + kBlack).c_str(), 12345, 12345), 0);
    // Writable by a group of someone else's, and by root's own group.
    ASSERT_EQ(::chown((r + kWhite).c_str(), 0, 12345), 0);
    ASSERT_EQ(::chmod((r + kWhite).c_str(), 0664), 0);
    ASSERT_EQ(::chown((r + kCredentials).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((r + kCredentials).c_str(), 0660), 0);
  });
  EXPECT_EQ(c.status, 1) << c.out;
  EXPECT_NE(c.out.find("problem: black list " + root.path() + kBlack +
                       " is unsafe: owned by uid 12345, neither root nor the daemon's user\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("problem: white list " + root.path() + kWhite + " is unsafe: writable by others (mode 0664)\n"),
            std::string::npos)
      << c.out;
  EXPECT_EQ(c.out.find("credentials " + root.path() + kCredentials + " is unsafe"), std::string::npos) << c.out;
  // Exactly two problems: the black list's owner and the white list's group-writable mode.
  EXPECT_NE(c.out.find("\n2 problems, 0 warnings\n"), std::string::npos) << c.out;
}

}  // namespace
