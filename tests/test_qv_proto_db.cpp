// The database version exchange: request bodies member by member, and every
// shape of reply the service may send (or a broken one might).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "proto/qv_proto_db.h"
#include "support/log_capture.h"

namespace {

// Each test gets a fresh Proto built from the identity oem1, dev1 and uid1 in QV_MODE_REP. The
// JSON bodies expected in RequestBodies repeat these three strings, so changing them here means
// changing those bodies too.
class ProtoDbTest : public testing::Test {
 protected:
  void SetUp() override {
    // Value-initialised, so every field left unset is zero and the copied strings stay
    // NUL-terminated inside their arrays.
    qv_init_params p{};
    std::strcpy(p.oem, "oem1");
    std::strcpy(p.device, "dev1");
    std::strcpy(p.uid, "uid1");
    // The protocol layer is initialised before the Proto is constructed, on every SetUp.
    qv_proto_init();
    proto_ = std::make_unique<Proto>(Identity::from(&p), QV_MODE_REP);
  }
  std::unique_ptr<Proto> proto_;
};

// The request fields a reply fills, as one line.
std::string fields(const qv_db_request& r) {
  // Empty strings print as nothing, so "name=" followed by a space means the file name is empty.
  // The version prints as major.minor.rtu, for example "v=5.1.4".
  return "type=" + std::to_string(r.type) + " v=" + std::to_string(r.update_major) + "." +
         std::to_string(r.update_minor) + "." + std::to_string(r.update_rtu) + " name=" + r.file_name +
         " c=" + r.content_link + " ch=" + r.content_hash + " s=" + r.score_link + " sh=" + r.score_hash;
}

TEST_F(ProtoDbTest, RequestBodies) {
  qv_db_request req{};
  req.current_major = 5;
  req.current_minor = 1;
  req.current_rtu = 3;
  // With current version 5.1.3, the plain body sends "5|5|1|3|1" under localdbs, asks for
  // geturlfile and sets nocache.
  EXPECT_STREQ(build_db_version_body(proto_->identity(), &req, false).get(),
               R"({"localdbs":["5|5|1|3|1"],"queries":["geturlfile"],"oemid":"oem1","deviceid":"dev1",)"
               R"("uid":"uid1","nocache":1})");
  // The domain form sends "5|1|3|1" under values instead, asks for get1mdssfile and sets xml to 0.
  EXPECT_STREQ(build_db_version_body(proto_->identity(), &req, true).get(),
               R"({"queries":["get1mdssfile"],"oemid":"oem1","deviceid":"dev1","uid":"uid1",)"
               R"("values":["5|1|3|1"],"xml":0})");
  // Without a request there is no body at all: the result is a null pointer.
  EXPECT_EQ(build_db_version_body(proto_->identity(), nullptr, false), nullptr);
}

TEST_F(ProtoDbTest, Replies) {
  // The 65-character hash must come back empty, and the 300-character name must be cut to 255
  // characters.
  const std::string long_hash(65, 'a');
  const std::string long_name(300, 'n');
  struct Case {
    const char* name;
    bool domain;
    std::string body;
    int rc;
    std::string want;
  };
  // url and dss wrap an answer under each mode's query key. Feeding a dss answer to the plain mode
  // must leave the request untouched.
  const auto url = [](const std::string& answer) {
    return R"({"status":200,"results":[{"queries":{"geturlfile":)" + answer + "}}]}";
  };
  const auto dss = [](const std::string& answer) {
    return R"({"status":200,"results":[{"queries":{"get1mdssfile":)" + answer + "}}]}";
  };
  // The request reports 5.1.3; "untouched" fields read type=0 v=-1.-1.-1.
  const std::string untouched = "type=0 v=-1.-1.-1 name= c= ch= s= sh=";
  // Worked traces: in an update reply, the first url_updates entry's order (4) becomes the rtu,
  // its checksums are lowercased (ABCDEF0123 becomes abcdef0123) and the type is 2. Later entries
  // are ignored. When files are present the type is 1 and the rtu is 0, and url_updates are not
  // read. Keys match in any case, a string "5" for the major reads as 0, and a numeric NAME leaves
  // the name empty. Domain updates read content_location and the other underscored keys, not
  // contentlocation.
  const Case cases[] = {
      {"same version, no updates", false, url(R"({"new_major":5,"new_minor":1})"), 0,
       "type=0 v=5.1.3 name= c= ch= s= sh="},
      {"same version, an update", false,
       url(R"({"new_major":5,"new_minor":1,"url_updates":[{"order":4,"contentlocation":"https://h/c.txt",)"
           R"("contentchecksum":"ABCDEF0123","replocation":"https://h/s.txt","repchecksum":"Ff"},{"order":9}]})"),
       0, "type=2 v=5.1.4 name= c=https://h/c.txt ch=abcdef0123 s=https://h/s.txt sh=ff"},
      {"same version, an empty update list", false, url(R"({"new_major":5,"new_minor":1,"url_updates":[]})"), 0,
       "type=0 v=5.1.-1 name= c= ch= s= sh="},
      {"a new database", false,
       url(R"({"new_major":6,"new_minor":0,"files":[{"name":"db_6.0.dat","md5":"0A1B","location":"https://h/db"}],)"
           R"("url_updates":[{"order":7}]})"),
       0, "type=1 v=6.0.0 name=db_6.0.dat c=https://h/db ch=0a1b s= sh="},
      {"a new version without files", false, url(R"({"new_major":6,"new_minor":0})"), 0,
       "type=0 v=6.0.-1 name= c= ch= s= sh="},
      {"a new version with an empty file list", false, url(R"({"new_major":6,"files":[]})"), 0,
       "type=0 v=6.0.-1 name= c= ch= s= sh="},
      {"a file element that is not an object", false, url(R"({"new_major":6,"files":["db"]})"), 0,
       "type=0 v=6.0.-1 name= c= ch= s= sh="},
      {"names in any case, numbers of the wrong type", false,
       url(R"({"NEW_MAJOR":"5","New_Minor":1,"FILES":[{"NAME":7,"MD5":"AA","LOCATION":"x"}]})"), 0,
       "type=1 v=0.1.0 name= c=x ch=aa s= sh="},
      {"an over-long checksum is kept empty", false,
       url(R"({"new_major":6,"files":[{"name":"db_6.0.dat","md5":")" + long_hash + R"("}]})"), 0,
       "type=1 v=6.0.0 name=db_6.0.dat c= ch= s= sh="},
      {"an over-long name is cut", false, url(R"({"new_major":6,"files":[{"name":")" + long_name + R"("}]})"), 0,
       "type=1 v=6.0.0 name=" + long_name.substr(0, 255) + " c= ch= s= sh="},
      {"no answer object", false, R"({"status":200,"results":[{"queries":{}}]})", 0, untouched},
      {"no results", false, R"({"status":200})", 0, untouched},
      {"the other mode's answer", false, dss(R"({"new_major":6})"), 0, untouched},
      {"domain: a new database", true,
       dss(R"({"new_major":6,"new_minor":2,"files":[{"name":"d_6.2","hash":"ABC","md5":"x","location":"l"}]})"), 0,
       "type=1 v=6.2.0 name=d_6.2 c=l ch=abc s= sh="},
      {"domain: an update", true,
       dss(R"({"new_major":5,"new_minor":1,"updates":[{"order":8,"content_location":"c","content_hash":"C1",)"
           R"("dss_location":"s","dss_hash":"S1","contentlocation":"wrong"}]})"),
       0, "type=2 v=5.1.8 name= c=c ch=c1 s=s sh=s1"},
      {"domain: no updates", true, dss(R"({"new_major":5,"new_minor":1,"url_updates":[{"order":8}]})"), 0,
       "type=0 v=5.1.3 name= c= ch= s= sh="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_db_request req{};
    req.current_major = 5;
    req.current_minor = 1;
    req.current_rtu = 3;
    // The -1 sentinels make any field the parser did not write show up in the compared line.
    req.update_major = req.update_minor = req.update_rtu = -1;
    const uint32_t errors = proto_->errors();
    EXPECT_EQ(process_db_version_reply(proto_.get(), &req, c.body.data(), c.body.size(), c.domain), c.rc);
    EXPECT_EQ(fields(req), c.want);
    // None of these replies, even the empty or mismatched ones, may count as a protocol error.
    EXPECT_EQ(proto_->errors(), errors);
  }
}

// Each case must return -1, raise the error count by exactly one and log one line naming the
// endpoint and query. It must also leave the request at its zeroed start.
TEST_F(ProtoDbTest, RefusedAndUnreadableRepliesAreProtocolErrors) {
  struct Case {
    bool domain;
    const char* body;
    const char* line;
  };
  // A 401 without a description gets a fixed credentials message, while a 500 carries its
  // statusdescription. A status sent as the string "200" counts as missing or invalid.
  const Case cases[] = {
      {false, R"({"status":401})",
       "localdb/geturlfile: (401): Unauthorized: Invalid or missing credentials OEM, Device, or UID - 0:  "},
      {true, R"({"status":500,"statusdescription":"down"})", "localdbex/get1mdssfile: (500): down - 0:  "},
      {false, "not json", "localdb/geturlfile: Invalid server response"},
      {true, R"({"status":"200"})", "localdbex/get1mdssfile: Missing or invalid status in response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new capture per case, so each count sees only that case's log lines.
    LogCapture log;
    qv_db_request req{};
    const uint32_t errors = proto_->errors();
    EXPECT_EQ(process_db_version_reply(proto_.get(), &req, c.body, std::strlen(c.body), c.domain), -1);
    EXPECT_EQ(proto_->errors(), errors + 1);
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(fields(req), "type=0 v=0.0.0 name= c= ch= s= sh=");
  }
}

// Sending marks the exchange on the connection; the reader always closes
// and clears it, also when nothing can be read.
TEST_F(ProtoDbTest, SendAndReadMarkAndEndTheExchange) {
  qv_connection conn;
  // The connection is reset before use so that busy, data and fd start from known values.
  qv_net_reset(&conn);
  qv_db_request req{};
  LogCapture log;  // the failed connect is logged
  // Even though the connect fails, the exchange is marked: busy is 1 and data points at the
  // request.
  EXPECT_EQ(qv_proto_get_db_version(&conn, &req), -1) << "no service configured";
  EXPECT_EQ(conn.busy, 1);
  EXPECT_EQ(conn.data, &req);
  // The read fails as well, but it still clears busy and leaves fd at -1.
  EXPECT_EQ(qv_proto_get_db_version_read(&conn), -1);
  EXPECT_EQ(conn.busy, 0);
  EXPECT_EQ(conn.fd.get(), -1);

  // This simulates a busy connection that carries no request; the dss reader must still clear
  // busy.
  conn.busy = 1;
  conn.data = nullptr;
  EXPECT_EQ(qv_proto_get_dss_db_version_read(&conn), -1) << "no request on the connection";
  EXPECT_EQ(conn.busy, 0);
  // A null connection or a null request is refused with -1.
  EXPECT_EQ(qv_proto_get_dss_db_version(nullptr, &req), -1);
  EXPECT_EQ(qv_proto_get_dss_db_version(&conn, nullptr), -1);
}

}  // namespace
