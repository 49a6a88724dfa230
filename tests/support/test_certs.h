// The throw-away test PKI of scripts/make-test-certs.sh, made once per test
// binary in a scratch directory that is removed at exit.
#pragma once

#include <string>

#include "child_process.h"
#include "temp_dir.h"

class TestCerts {
 public:
  static const TestCerts& get() {
    static const TestCerts certs;
    return certs;
  }

  // False when the script failed; the paths below then name nothing.
  bool ok() const { return ok_; }
  std::string ca() const { return dir_.file("ca.pem"); }          // the test CA
  std::string server() const { return dir_.file("server.pem"); }  // localhost, 127.0.0.1
  std::string server_key() const { return dir_.file("server.key"); }
  std::string other() const { return dir_.file("other.pem"); }  // wrong.example, same CA
  std::string other_key() const { return dir_.file("other.key"); }
  std::string rogue() const { return dir_.file("rogue.pem"); }  // localhost, unknown CA
  std::string rogue_key() const { return dir_.file("rogue.key"); }

 private:
  TestCerts() {
    ok_ = !dir_.path().empty() &&
          ChildProcess::run({"/bin/bash", DNSF_SOURCE_DIR "/scripts/make-test-certs.sh", dir_.path()}) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};
